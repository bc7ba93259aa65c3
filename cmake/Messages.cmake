# The message catalogue: the build tool dvx_msgc compiles logging/messages.txt
# into dorvinax_msg.dxr in the build directory (DVX_MESSAGE_CATALOGUE) and
# writes the header dvx_msgids.h (the messages' names) into the generated
# include directory. Every library and program is compiled after both, so a
# parallel build never reads a missing or stale header. Every test program
# gets the tool's path as DVX_MSGC_PATH and the catalogue's as
# DVX_MESSAGE_CATALOGUE.
#
# The targets are made at the end of the top-level directory, so this file
# may be included anywhere in it and the project's compile settings apply.
include_guard(GLOBAL)

set(DVX_MESSAGE_SOURCE ${CMAKE_SOURCE_DIR}/logging/messages.txt CACHE INTERNAL "")
set(DVX_MESSAGE_CATALOGUE ${CMAKE_BINARY_DIR}/dorvinax_msg.dxr CACHE INTERNAL "")
set(DVX_MESSAGE_HEADER ${CMAKE_BINARY_DIR}/generated/dvx_msgids.h CACHE INTERNAL "")

# Every target of dir and the directories below it, into the variable out.
function(dvx_collect_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    dvx_collect_targets(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(dvx_messages_setup)
  if(NOT TARGET ZLIB::ZLIB)
    find_package(ZLIB REQUIRED)
  endif()
  add_executable(dvx_msgc ${CMAKE_SOURCE_DIR}/logging/tools/msgc.cpp)
  target_link_libraries(dvx_msgc PRIVATE ZLIB::ZLIB)
  target_compile_features(dvx_msgc PRIVATE cxx_std_20)

  add_custom_command(
    OUTPUT ${DVX_MESSAGE_CATALOGUE} ${DVX_MESSAGE_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND dvx_msgc ${DVX_MESSAGE_SOURCE} ${DVX_MESSAGE_CATALOGUE} ${DVX_MESSAGE_HEADER}
    DEPENDS dvx_msgc ${DVX_MESSAGE_SOURCE}
    COMMENT "Compiling the message catalogue dorvinax_msg.dxr and dvx_msgids.h"
    VERBATIM)
  add_custom_target(dvx_messages ALL DEPENDS ${DVX_MESSAGE_CATALOGUE} ${DVX_MESSAGE_HEADER})

  dvx_collect_targets(${CMAKE_SOURCE_DIR} all_targets)
  foreach(t IN LISTS all_targets)
    get_target_property(type ${t} TYPE)
    if(NOT t STREQUAL "dvx_msgc" AND type MATCHES
       "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      add_dependencies(${t} dvx_messages)
    endif()
  endforeach()

  if(DVX_BUILD_TESTS)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR}/tests PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      if(t MATCHES "^test_")
        add_dependencies(${t} dvx_msgc)
        target_compile_definitions(${t} PRIVATE
          DVX_MSGC_PATH="$<TARGET_FILE:dvx_msgc>"
          DVX_MESSAGE_CATALOGUE="${DVX_MESSAGE_CATALOGUE}")
      endif()
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL dvx_messages_setup)
