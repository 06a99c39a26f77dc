# Run by CTest: installs the build into a prefix of its own and checks the installed tree as a host
# meets it: the files of the package, every installed header on its own, pkg-config's view of the
# library, a host program built from pkg-config's flags alone, a reader built from the reader
# library's flags alone, what the installed readers load, and the installed tools.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX_COMPILER=... -DPKG_CONFIG=...
#         -DLIBDIR=... -DINCLUDEDIR=... -DBINDIR=... -DDATADIR=... -DCMAKEDIR=... -DVERSION=...
#         [-DCONFIG=...] [-DSANITIZE=...] [-DWINDOWS=ON] [-DTOOLS=ON] [-DEMULATOR=a|b] [-DLDD=...]
#         -P PackagingTest.cmake

foreach(required BUILD_DIR SOURCE_DIR WORK_DIR CXX_COMPILER LIBDIR INCLUDEDIR BINDIR DATADIR CMAKEDIR VERSION)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found when the build was configured")
endif()

cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../common/InstallTest.cmake)
set(exe)
if(WINDOWS)
  set(exe .exe)
endif()

install_build()

# The files of the package: CMake package with its version file, pkg-config file, tools and
# example cameras.
set(expected
  ${CMAKEDIR}/CameraControlConfig.cmake
  ${CMAKEDIR}/CameraControlConfigVersion.cmake
  ${CMAKEDIR}/CameraControlTargets.cmake
  ${LIBDIR}/pkgconfig/CameraControl.pc
  ${LIBDIR}/pkgconfig/CameraBlockReader.pc
  ${INCLUDEDIR}/CameraControl.h
  ${INCLUDEDIR}/CameraBuffer.h)
if(TOOLS)
  list(APPEND expected ${BINDIR}/camgrab${exe} ${BINDIR}/camread${exe})
endif()
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
file(GLOB cameras ${prefix}/${DATADIR}/cameras/*.cfg)
if(NOT cameras)
  message(FATAL_ERROR "no example camera installed in ${DATADIR}/cameras")
endif()
file(READ ${prefix}/${CMAKEDIR}/CameraControlConfigVersion.cmake version_file)
if(NOT version_file MATCHES "PACKAGE_VERSION \"${VERSION}\"")
  message(FATAL_ERROR "the CMake package's version file does not say ${VERSION}")
endif()

# pkg-config finds only the installed file, and the prefix it reports is the installed tree.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/${LIBDIR}/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run_step("pkg-config --modversion" ${PKG_CONFIG} --modversion CameraControl)
string(STRIP "${step_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, not ${VERSION}")
endif()
run_step("pkg-config --variable=prefix" ${PKG_CONFIG} --variable=prefix CameraControl)
string(STRIP "${step_output}" pc_prefix)
file(REAL_PATH "${pc_prefix}" pc_prefix)
file(REAL_PATH "${prefix}" real_prefix)
if(NOT pc_prefix STREQUAL real_prefix)
  message(FATAL_ERROR "pkg-config's prefix ${pc_prefix} is not the installed tree ${real_prefix}")
endif()
run_step("pkg-config --cflags" ${PKG_CONFIG} --cflags CameraControl)
separate_arguments(cflags UNIX_COMMAND "${step_output}")
run_step("pkg-config --libs" ${PKG_CONFIG} --libs CameraControl)
separate_arguments(libs UNIX_COMMAND "${step_output}")

set(flags -std=c++20)
set(link_flags)
if(SANITIZE)
  # The installed libraries carry the sanitizer runtime's references; the host links it too.
  list(APPEND flags -fsanitize=${SANITIZE})
endif()
if(WINDOWS)
  # Self-contained, as the build's own programs: no MinGW runtime DLL beside the program. The C++
  # and threads runtimes are linked from their archives ahead of the compiler's own (dynamic)
  # references to them, which then find nothing left to import.
  list(APPEND link_flags -static-libgcc -Wl,-Bstatic,-lstdc++,-lwinpthread,-Bdynamic)
endif()

# Every installed header compiles on its own, with nothing but pkg-config's flags.
file(GLOB headers RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*.h)
foreach(header IN LISTS headers)
  set(source ${WORK_DIR}/headers/${header}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  run_step("compiling ${header} on its own" ${CXX_COMPILER} ${flags} ${cflags} -fsyntax-only ${source})
endforeach()

# A host program built from pkg-config's flags alone, run against the installed libraries.
set(program ${WORK_DIR}/pc_consumer${exe})
run_step("building a host with pkg-config's flags"
         ${CXX_COMPILER} ${flags} ${cflags} ${SOURCE_DIR}/pc_consumer.cpp -o ${program} ${libs} ${link_flags})
if(WINDOWS)
  # Windows finds DLLs beside the program.
  file(GLOB dlls ${prefix}/${BINDIR}/*.dll)
  file(COPY ${dlls} DESTINATION ${WORK_DIR})
else()
  # Nothing but the run path that pkg-config's flags gave finds the installed libraries.
  unset(ENV{LD_LIBRARY_PATH})
endif()
string(RANDOM LENGTH 6 ALPHABET 0123456789 camera_no)
math(EXPR camera_no "${camera_no} + 2000000")
list(GET cameras 0 some_camera)
foreach(camera IN LISTS cameras)
  if(camera MATCHES "mono640\\.cfg$")
    set(some_camera ${camera})
  endif()
endforeach()
run_step("the pkg-config host" ${emulator} ${program} ${some_camera} ${camera_no})

# A reader built from the reader library's pkg-config flags alone: nothing of the controller on
# its link line or among what it loads. With the tools it reads a frame of an installed camgrab.
run_step("pkg-config --libs CameraBlockReader" ${PKG_CONFIG} --libs CameraBlockReader)
separate_arguments(reader_libs UNIX_COMMAND "${step_output}")
if(reader_libs MATCHES "CameraControl|camctl_sapsim|camctl_zeqimage|camctl_classlib")
  message(FATAL_ERROR "the reader library's link line names more than the reader: ${reader_libs}")
endif()
run_step("pkg-config --cflags CameraBlockReader" ${PKG_CONFIG} --cflags CameraBlockReader)
separate_arguments(reader_cflags UNIX_COMMAND "${step_output}")
set(reader_program ${WORK_DIR}/reader_consumer${exe})
run_step("building a reader with the reader library's pkg-config flags"
         ${CXX_COMPILER} ${flags} ${reader_cflags} ${SOURCE_DIR}/reader_consumer.cpp -o ${reader_program}
         ${reader_libs} ${link_flags})
if(TOOLS)
  string(RANDOM LENGTH 4 ALPHABET 0123456789 reader_camera)
  math(EXPR reader_camera "${reader_camera} + 10000")
  # camgrab's output goes into the reader, which reads its first line and then a frame; once the
  # reader has ended, camgrab's next status line cannot be written and it stops.
  execute_process(COMMAND ${emulator} ${prefix}/${BINDIR}/camgrab${exe} --camera ${reader_camera} --seconds 120
                  COMMAND ${emulator} ${reader_program} ${reader_camera}
                  RESULTS_VARIABLE results OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  list(GET results 1 reader_result)
  if(NOT reader_result EQUAL 0 OR NOT output MATCHES "read a [0-9]+ x [0-9]+ ")
    message(FATAL_ERROR "the reader built against the reader library alone read no frame (${results}):\n"
                        "${output}${errors}")
  endif()
  message(STATUS "${output}")
endif()
unset(ENV{LD_LIBRARY_PATH})

# What a reader loads: the installed readers (the GStreamer element, camread, camview, camrec) link
# the reader library, never the controller, the frame grabber, Aravis (and its USB library) or
# GStreamer's app library, which only a frame source needs.
if(NOT WINDOWS AND LDD)
  set(readers)
  if(TOOLS)
    list(APPEND readers ${BINDIR}/camread)
  endif()
  foreach(optional ${BINDIR}/camview ${BINDIR}/camrec ${LIBDIR}/gstreamer-1.0/libgstcamctl.so)
    if(EXISTS ${prefix}/${optional})
      list(APPEND readers ${optional})
    endif()
  endforeach()
  foreach(reader IN LISTS readers)
    run_step("ldd ${reader}" ${LDD} ${prefix}/${reader})
    string(REGEX MATCHALL "(libCameraControl|libcamctl_sapsim|libaravis|libgstapp|libusb)[^ \t\n/]*\\.so[.0-9]*" loaded
                          "${step_output}")
    if(loaded)
      list(REMOVE_DUPLICATES loaded)
      list(JOIN loaded ", " loaded)
      message(FATAL_ERROR "the reader ${reader} loads what only a writer needs: ${loaded}")
    endif()
  endforeach()
endif()

# The installed tools find their libraries and, for camgrab, the installed default camera.
if(NOT TOOLS)
  message(STATUS "installed tree checked, without tools: ${prefix}")
  return()
endif()
# Every installed tool answers -h and --help with its usage and --version with its name and the
# library's version, before it looks at anything else on the line.
file(GLOB installed_tools LIST_DIRECTORIES false RELATIVE ${prefix}/${BINDIR} ${prefix}/${BINDIR}/*${exe})
list(FILTER installed_tools EXCLUDE REGEX "\\.dll$")
foreach(tool camgrab camread)
  if(NOT "${tool}${exe}" IN_LIST installed_tools)
    message(FATAL_ERROR "${tool} is not installed in ${BINDIR}: ${installed_tools}")
  endif()
endforeach()
foreach(file IN LISTS installed_tools)
  string(REGEX REPLACE "\\.exe$" "" tool "${file}")
  foreach(help -h --help)
    run_step("${tool} ${help}" ${emulator} ${prefix}/${BINDIR}/${file} ${help})
    if(NOT step_output MATCHES "^Usage: ${tool} ")
      message(FATAL_ERROR "${tool} ${help} does not start with its usage:\n${step_output}")
    endif()
  endforeach()
  # Also after words the tool would refuse: the question is answered first.
  run_step("${tool} --version" ${emulator} ${prefix}/${BINDIR}/${file} --no-such-option --version)
  string(STRIP "${step_output}" version_line)
  if(NOT version_line STREQUAL "${tool} ${VERSION}")
    message(FATAL_ERROR "${tool} --version says \"${version_line}\", not \"${tool} ${VERSION}\"")
  endif()
  message(STATUS "${tool}: -h, --help and --version answered")
endforeach()
string(RANDOM LENGTH 4 ALPHABET 0123456789 tool_camera)
math(EXPR tool_camera "${tool_camera} + 20000")
run_step("the installed camgrab with its default camera"
         ${emulator} ${prefix}/${BINDIR}/camgrab${exe} --camera ${tool_camera} --snap 2 --seconds 60 --quiet)
if(NOT step_output MATCHES "2 frames stored")
  message(FATAL_ERROR "the installed camgrab did not store its frames:\n${step_output}")
endif()
message(STATUS "installed tree checked: ${prefix}")
