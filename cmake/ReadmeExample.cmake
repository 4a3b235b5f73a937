# The library examples shown in README.md's "## Library" section are compiled (and run by
# ctest) from the README itself, so the text a reader copies cannot drift from the API: the
# first ```cpp block after that heading as C++, the first ```c block as C99, the first
# ```python block with the module of this build.
set(_readme ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_readme})
file(READ ${_readme} _readme_text)
string(FIND "${_readme_text}" "\n## Library\n" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## Library\" section with the library examples")
endif()
string(SUBSTRING "${_readme_text}" ${_at} -1 _readme_text)

# Writes the first block fenced as ```LANGUAGE in the section to FILE.
function(morvel_readme_block language file)
  string(FIND "${_readme_text}" "\n```${language}\n" _begin)
  if(_begin EQUAL -1)
    message(FATAL_ERROR "README.md's \"## Library\" section has no ```${language} example")
  endif()
  string(LENGTH "\n```${language}\n" _fence)
  math(EXPR _begin "${_begin} + ${_fence}")
  string(SUBSTRING "${_readme_text}" ${_begin} -1 _rest)
  string(FIND "${_rest}" "\n```" _end)
  math(EXPR _end "${_end} + 1")
  string(SUBSTRING "${_rest}" 0 ${_end} _code)
  # Rewritten only when the code changed, so that an unrelated README edit rebuilds nothing.
  file(WRITE ${file}.new "${_code}")
  configure_file(${file}.new ${file} COPYONLY)
endfunction()

morvel_readme_block(cpp ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp)
add_executable(morvel_readme_example ${CMAKE_CURRENT_BINARY_DIR}/readme_example.cpp)
target_link_libraries(morvel_readme_example PRIVATE morvel)

enable_language(C)
morvel_readme_block(c ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c)
add_executable(morvel_readme_c_example ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c)
set_target_properties(morvel_readme_c_example PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(morvel_readme_c_example PRIVATE $<$<C_COMPILER_ID:GNU,Clang>:-pedantic-errors>)
target_link_libraries(morvel_readme_c_example PRIVATE morvel)

if(MORVEL_TESTS)
  # Runs on a copy of the README in a directory of its own, where it leaves its outputs.
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/readme_example)
  configure_file(${_readme} ${_dir}/notes.txt COPYONLY)
  add_test(NAME readme_example COMMAND morvel_readme_example notes.txt WORKING_DIRECTORY ${_dir})
  add_test(NAME readme_c_example COMMAND morvel_readme_c_example)
  if(TARGET morvel_python)
    morvel_readme_block(python ${CMAKE_CURRENT_BINARY_DIR}/readme_example.py)
    add_test(NAME readme_python_example COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_CURRENT_BINARY_DIR}/python
      ${Python3_EXECUTABLE} ${CMAKE_CURRENT_BINARY_DIR}/readme_example.py)
  endif()
endif()
unset(_readme)
unset(_readme_text)
unset(_dir)
