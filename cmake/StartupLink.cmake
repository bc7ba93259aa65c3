# Link choices for a quick start. The program runs on a schedule, and most
# runs find nothing to do: then loading and relocating shared objects is most
# of its time. APR, APR-util and Expat are linked from the system's static
# archives where it ships them (only the objects the program uses come
# along). libcurl and OpenSSL stay shared, since libcurl brings its own
# OpenSSL and two copies in one process must not meet; so does the C++
# runtime, which a scan engine loaded at run time may share and which, linked
# statically into the program, keeps such an engine from ever unloading. The
# linker drops libraries nothing uses and optimises the hash tables it writes.
option(DVX_STATIC_APR "Link APR, APR-util and Expat statically where the system ships archives" ON)

if(DVX_STATIC_APR)
  find_library(DVX_APR_ARCHIVE NAMES libapr-1.a)
  find_library(DVX_APRUTIL_ARCHIVE NAMES libaprutil-1.a)
  find_library(DVX_EXPAT_ARCHIVE NAMES libexpat.a)
  if(DVX_APR_ARCHIVE AND DVX_APRUTIL_ARCHIVE AND DVX_EXPAT_ARCHIVE)
    # The targets keep their include directories and definitions from
    # pkg-config; only what they link changes, for every user at once, so no
    # program ever holds a static and a shared APR side by side.
    # APR-util calls into APR and Expat: one group, so the order in which
    # the linker meets the archives does not matter.
    set(dvx_apr_group
        "$<LINK_GROUP:RESCAN,${DVX_APRUTIL_ARCHIVE},${DVX_EXPAT_ARCHIVE},${DVX_APR_ARCHIVE}>")
    set_target_properties(PkgConfig::APR PROPERTIES
      INTERFACE_LINK_LIBRARIES "${dvx_apr_group};Threads::Threads;${CMAKE_DL_LIBS}")
    set_target_properties(PkgConfig::APRUTIL PROPERTIES
      INTERFACE_LINK_LIBRARIES "${dvx_apr_group};Threads::Threads;${CMAKE_DL_LIBS}")
    message(STATUS "APR, APR-util and Expat: static archives")
  else()
    message(STATUS "APR, APR-util and Expat: shared libraries (no static archives found)")
  endif()
endif()

add_link_options(LINKER:--as-needed LINKER:-O1)

# The C++ runtime is linked into the programs themselves: loading and
# relocating libstdc++ and libgcc_s cost an up-to-date run more than all its
# own work before the first request. Shared objects (a scan engine) keep
# linking the shared runtime; the engine bridge loads that runtime on its own
# before the first engine (DVX_STATIC_CXX_RUNTIME), so that an engine can be
# unloaded again. Sanitizer builds keep the shared runtime, whose allocation
# functions the sanitizers replace.
option(DVX_STATIC_CXX_RUNTIME "Link the C++ runtime into the programs" ON)
if(DVX_STATIC_CXX_RUNTIME AND NOT DVX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc")
  add_compile_definitions(DVX_STATIC_CXX_RUNTIME=1)
  message(STATUS "C++ runtime: linked into the programs")
endif()
