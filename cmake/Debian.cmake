# The compiler and linker flags of a Debian package build, as dpkg-buildflags gives them with
# every hardening feature on: fortified string and memory functions, the stack protector,
# format checks, read-only relocations bound at start-up (the compiler makes position-
# independent programs by default). -g is left out: the packages carry no debug symbols,
# and stripping would only remove them again. -fno-ident keeps the compiler's name out of
# every object (the .comment section Debian strips).
find_program(MORVEL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${MORVEL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  list(REMOVE_ITEM _flags -g)
  if(kind STREQUAL LDFLAGS)
    add_link_options(${_flags})
  else()
    add_compile_options(${_flags})
  endif()
  message(STATUS "Debian ${kind}: ${_flags}")
endforeach()
unset(_flags)
add_compile_options(-fno-ident)

# The package version is the project's; the changelog's newest entry must name it.
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog _entry LIMIT_COUNT 1)
if(NOT _entry MATCHES "^morvel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog: the newest entry is not version ${PROJECT_VERSION}: ${_entry}")
endif()
unset(_entry)
