# The signing keys a build trusts. The cache variable DVX_TRUSTED_KEYS names
# a directory with primary.pub.pem, secondary.pub.pem and legacy_mask.hex; the
# build tool dvx_filesig_keys_gen turns it into the key table of the dorvinax
# program (object library dvx_trusted_keys). Without it the program trusts no
# key and every signature check fails.
#
# Tests, benchmarks and fuzz targets always get the test keys of tests/keys
# (object library dvx_test_keys), whatever DVX_TRUSTED_KEYS says, and so does
# the test copy of the program, tests/program/dorvinax in the build tree, that
# tests run on signed files. Every test program learns both programs' paths
# (DVX_PROGRAM_PATH, DVX_TEST_PROGRAM_PATH) and the directory the program's
# keys came from (DVX_PROGRAM_KEYS, empty when none).
include_guard(GLOBAL)

set(DVX_TRUSTED_KEYS "" CACHE PATH
    "Directory with primary.pub.pem, secondary.pub.pem and legacy_mask.hex: the signing keys the program trusts")
set(DVX_TEST_KEYS ${CMAKE_SOURCE_DIR}/tests/keys CACHE INTERNAL "")

if(DVX_TRUSTED_KEYS)
  get_filename_component(DVX_TRUSTED_KEYS_DIR "${DVX_TRUSTED_KEYS}" ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
  foreach(f primary.pub.pem secondary.pub.pem legacy_mask.hex)
    if(NOT EXISTS "${DVX_TRUSTED_KEYS_DIR}/${f}")
      message(FATAL_ERROR "DVX_TRUSTED_KEYS=${DVX_TRUSTED_KEYS}: ${DVX_TRUSTED_KEYS_DIR}/${f} does not exist")
    endif()
  endforeach()
  if(DVX_TRUSTED_KEYS_DIR STREQUAL DVX_TEST_KEYS)
    message(WARNING "DVX_TRUSTED_KEYS names the test keys, whose private halves are public: "
                    "this dorvinax program accepts files that anyone can sign.")
  endif()
else()
  set(DVX_TRUSTED_KEYS_DIR "")
  message(WARNING "DVX_TRUSTED_KEYS is not set: the dorvinax program of this build trusts no "
                  "signing key, so every signature check fails and no signed file, executable "
                  "or scan engine is accepted. Set it to the directory of the signing authority's "
                  "primary.pub.pem, secondary.pub.pem and legacy_mask.hex.")
endif()

add_executable(dvx_filesig_keys_gen ${CMAKE_SOURCE_DIR}/platform/filesig/tools/filesig_keys_gen.cpp)
target_link_libraries(dvx_filesig_keys_gen PRIVATE OpenSSL::Crypto)
target_compile_features(dvx_filesig_keys_gen PRIVATE cxx_std_20)

# dvx_key_table(NAME [KEYDIR]): an object library holding the key table of
# KEYDIR, or no key without it. Object files, so that a program always links
# the table it names, whatever the order of the static libraries.
function(dvx_key_table name)
  set(out ${CMAKE_BINARY_DIR}/generated/keys/${name}.cpp)
  set(args ${out})
  set(inputs "")
  if(ARGC GREATER 1 AND ARGV1)
    list(APPEND args ${ARGV1})
    set(inputs ${ARGV1}/primary.pub.pem ${ARGV1}/secondary.pub.pem ${ARGV1}/legacy_mask.hex)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/keys
    COMMAND dvx_filesig_keys_gen ${args}
    DEPENDS dvx_filesig_keys_gen ${inputs}
    COMMENT "Writing the key table ${name}"
    VERBATIM)
  add_library(${name} OBJECT ${out})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

dvx_key_table(dvx_trusted_keys ${DVX_TRUSTED_KEYS_DIR})
if(DVX_BUILD_TESTS OR DVX_BUILD_BENCH OR DVX_FUZZ)
  dvx_key_table(dvx_test_keys ${DVX_TEST_KEYS})
endif()

# Once every target exists: test programs and benchmarks get the test keys.
function(dvx_attach_test_keys)
  set(targets "")
  foreach(dir tests bench fuzz)
    if((dir STREQUAL "tests" AND DVX_BUILD_TESTS) OR (dir STREQUAL "bench" AND DVX_BUILD_BENCH)
       OR (dir STREQUAL "fuzz" AND DVX_FUZZ))
      get_property(found DIRECTORY ${CMAKE_SOURCE_DIR}/${dir} PROPERTY BUILDSYSTEM_TARGETS)
      list(APPEND targets ${found})
    endif()
  endforeach()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "^(test_|bench_|fuzz_)")
      target_link_libraries(${t} PRIVATE dvx_test_keys)
    endif()
    if(t MATCHES "^test_" AND TARGET dvx_test_program)
      add_dependencies(${t} dorvinax dvx_test_program)
      target_compile_definitions(${t} PRIVATE
        DVX_PROGRAM_PATH="$<TARGET_FILE:dorvinax>"
        DVX_TEST_PROGRAM_PATH="$<TARGET_FILE:dvx_test_program>"
        DVX_PROGRAM_KEYS="${DVX_TRUSTED_KEYS_DIR}")
    endif()
  endforeach()
  if(TARGET test_filesig)
    add_dependencies(test_filesig dvx_filesig_keys_gen)
    target_compile_definitions(test_filesig PRIVATE
      DVX_KEYS_GEN_PATH="$<TARGET_FILE:dvx_filesig_keys_gen>")
  endif()
  # The integration tests run both programs on a signed scan engine.
  if(TARGET test_integration AND TARGET dvx_fake_engine)
    add_dependencies(test_integration dvx_fake_engine)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dvx_attach_test_keys)
