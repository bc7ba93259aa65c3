# Installs the build (cmake --install) into a staging directory under a
# prefix of its own, then runs the installed program through its sbin link:
# --help must work, which needs the catalogue beside the program.
# Run as: cmake -DBUILD_DIR=... -DSTAGE=... -P install_check.cmake
foreach(var BUILD_DIR STAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
set(prefix /opt/dvx-install-check)
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(root "${STAGE}${prefix}")
set(link "${root}/sbin/dorvinax")
if(NOT IS_SYMLINK "${link}")
  message(FATAL_ERROR "no link ${link}:\n${out}")
endif()
file(REAL_PATH "${link}" program)
get_filename_component(program_dir "${program}" DIRECTORY)
foreach(file dorvinax dorvinax_msg.dxr)
  if(NOT EXISTS "${program_dir}/${file}")
    message(FATAL_ERROR "${file} is not in ${program_dir}:\n${out}")
  endif()
endforeach()

execute_process(COMMAND "${link}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help
                ERROR_VARIABLE help)
if(NOT rc EQUAL 0 OR NOT help MATCHES "--install-dir")
  message(FATAL_ERROR "the installed program's --help failed (${rc}):\n${help}")
endif()
file(REMOVE_RECURSE "${STAGE}")
