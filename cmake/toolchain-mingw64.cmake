# Cross build for 64-bit Windows with MinGW-w64 (posix threads variant); programs run under Wine.
#   cmake --preset windows   (or -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CAMCTL_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix threads variant: std::thread and std::mutex need it with this compiler.
set(CMAKE_C_COMPILER ${CAMCTL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CAMCTL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CAMCTL_MINGW_TRIPLE}-windres)

# Libraries, headers and packages come from the cross environment only (never the host's);
# build tools from the host. Prefixes the caller names in CMAKE_PREFIX_PATH (an installed
# Windows tree of this library, say) are taken as Windows trees as well, so that
# find_package() looks inside them rather than under the cross environment.
set(CMAKE_FIND_ROOT_PATH /usr/${CAMCTL_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The threads runtime (winpthread) is linked in statically, as libgcc and libstdc++ are, so that
# no MinGW runtime DLL has to travel with the programs and DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# CTest runs the programs under Wine, in a Wine prefix of their own inside the build tree
# (run through bash, so that the script needs no execute permission).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(CAMCTL_BASH bash REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMCTL_BASH} ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
