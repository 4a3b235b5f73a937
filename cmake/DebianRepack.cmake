# Run by CPack after it has built the Debian packages. CPack gives a package that holds a
# shared library maintainer scripts that call ldconfig; Debian updates the loader's cache
# through the ldconfig trigger instead, which the library package declares (its `triggers`
# control file). So the two scripts, which do nothing else, are taken out again, and the
# package is rebuilt from its unchanged contents.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  set(_dir "${_deb}.repack")
  file(REMOVE_RECURSE "${_dir}")
  execute_process(COMMAND ${_dpkg_deb} --raw-extract "${_deb}" "${_dir}" COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS "${_dir}/DEBIAN/triggers")
    foreach(_script postinst postrm)
      file(READ "${_dir}/DEBIAN/${_script}" _text)
      string(REGEX REPLACE "#[^\n]*\n|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]" ""
        _rest "${_text}")
      if(NOT _rest STREQUAL "")
        message(FATAL_ERROR "${_deb}: ${_script} does more than call ldconfig:\n${_text}")
      endif()
      file(REMOVE "${_dir}/DEBIAN/${_script}")
    endforeach()
    execute_process(COMMAND ${_dpkg_deb} --root-owner-group --build "${_dir}" "${_deb}"
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE "${_dir}")
endforeach()
