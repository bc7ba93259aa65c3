# The message catalogue: the build tool dvx_msgc compiles logging/messages.txt
# into dorvinax_msg.dxr in the build directory (DVX_MESSAGE_CATALOGUE). Every
# test program gets the tool's path as DVX_MSGC_PATH and the catalogue's as
# DVX_MESSAGE_CATALOGUE, and is built after both.
#
# The targets are made at the end of the top-level directory, so this file
# may be included anywhere in it and the project's compile settings apply.
include_guard(GLOBAL)

set(DVX_MESSAGE_SOURCE ${CMAKE_SOURCE_DIR}/logging/messages.txt CACHE INTERNAL "")
set(DVX_MESSAGE_CATALOGUE ${CMAKE_BINARY_DIR}/dorvinax_msg.dxr CACHE INTERNAL "")

function(dvx_messages_setup)
  if(NOT TARGET ZLIB::ZLIB)
    find_package(ZLIB REQUIRED)
  endif()
  add_executable(dvx_msgc ${CMAKE_SOURCE_DIR}/logging/tools/msgc.cpp)
  target_link_libraries(dvx_msgc PRIVATE ZLIB::ZLIB)
  target_compile_features(dvx_msgc PRIVATE cxx_std_20)

  add_custom_command(
    OUTPUT ${DVX_MESSAGE_CATALOGUE}
    COMMAND dvx_msgc ${DVX_MESSAGE_SOURCE} ${DVX_MESSAGE_CATALOGUE}
    DEPENDS dvx_msgc ${DVX_MESSAGE_SOURCE}
    COMMENT "Compiling the message catalogue dorvinax_msg.dxr"
    VERBATIM)
  add_custom_target(dvx_messages ALL DEPENDS ${DVX_MESSAGE_CATALOGUE})

  if(DVX_BUILD_TESTS)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      if(t MATCHES "^test_")
        add_dependencies(${t} dvx_msgc dvx_messages)
        target_compile_definitions(${t} PRIVATE
          DVX_MSGC_PATH="$<TARGET_FILE:dvx_msgc>"
          DVX_MESSAGE_CATALOGUE="${DVX_MESSAGE_CATALOGUE}")
      endif()
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dvx_messages_setup)
