# Cross compiling for Windows (x86-64) with Debian's mingw-w64, for the Windows build
# (scripts/build-windows, preset windows-cross) and the platform layer's own test.
#
# The libraries are those scripts/build-windows builds from Debian's source packages into its
# cache: ORVANE_WINDOWS_DEPS names a folder holding one link per library prefix (default: the
# set the last scripts/build-windows run made, ~/.cache/orvane/windows/current). NONE searches only
# the compilers' own sysroot (that is how the libraries themselves are built).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
# The posix thread model: its libstdc++ has std::thread and std::mutex in GCC 12 (the win32
# model, where the unsuffixed names point by default, has neither).
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ORVANE_WINDOWS_DEPS AND DEFINED ENV{ORVANE_WINDOWS_DEPS})
  set(ORVANE_WINDOWS_DEPS "$ENV{ORVANE_WINDOWS_DEPS}")
endif()
if(NOT ORVANE_WINDOWS_DEPS)
  set(ORVANE_WINDOWS_DEPS "$ENV{HOME}/.cache/orvane/windows/current")
endif()
# try_compile projects read this file again without the cache: hand the folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_WINDOWS_DEPS)

set(ORVANE_WINDOWS_PREFIXES "")
if(NOT ORVANE_WINDOWS_DEPS STREQUAL "NONE" AND IS_DIRECTORY "${ORVANE_WINDOWS_DEPS}")
  file(GLOB _orvane_dep_links "${ORVANE_WINDOWS_DEPS}/*")
  foreach(_link ${_orvane_dep_links})
    get_filename_component(_prefix "${_link}" REALPATH)
    list(APPEND ORVANE_WINDOWS_PREFIXES "${_prefix}")
  endforeach()
endif()

set(CMAKE_FIND_ROOT_PATH ${ORVANE_WINDOWS_PREFIXES} /usr/x86_64-w64-mingw32)
set(CMAKE_PREFIX_PATH ${ORVANE_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the Windows libraries, never at the Linux ones.
set(_pc_path "")
foreach(_prefix ${ORVANE_WINDOWS_PREFIXES})
  string(APPEND _pc_path "${_prefix}/lib/pkgconfig:")
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_path}/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Qt's build tools (moc, rcc, uic) run here: Debian's host Qt of the same version.
set(QT_HOST_PATH /usr)
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake)

# zlib's static libz.a rather than its import library libz.dll.a, so the programs do not need
# zlib1.dll beside them.
set(ZLIB_USE_STATIC_LIBS ON)
