# Run by CTest: installs the build into a prefix of its own, builds the consumer project against
# the installed package with find_package(CameraControl), and runs one of its programs: consumer
# (the default: a simulated camera grabbed and read) or, with -DPROGRAM=video_end, the host that
# sees the back end's GetGrabbing() go to 0 after a GStreamer video's end (-DGSTREAMER=ON where
# the build has GStreamer cameras; otherwise it says "skipped:" with the reason).
#   cmake -DBUILD_DIR=... -DCONSUMER_SOURCE_DIR=... -DWORK_DIR=... [-DPROGRAM=video_end -DGSTREAMER=ON]
#         [-DCONFIG=...] [-DGENERATOR=...] [-DCXX_COMPILER=...] [-DTOOLCHAIN_FILE=...] [-DSANITIZE=...]
#         [-DEMULATOR=a|b] -P ConsumerTest.cmake

foreach(required BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

if(NOT PROGRAM)
  set(PROGRAM consumer)
endif()
if(PROGRAM STREQUAL "video_end" AND NOT GSTREAMER)
  message(STATUS "skipped: this build has no GStreamer cameras (GStreamer 1.x was not found), so no video can end")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/../common/InstallTest.cmake)
install_build()
set(build ${WORK_DIR}/build)

set(configure_args -S ${CONSUMER_SOURCE_DIR} -B ${build} -DCMAKE_PREFIX_PATH=${prefix})
if(GENERATOR)
  list(APPEND configure_args -G ${GENERATOR})
endif()
if(CONFIG)
  list(APPEND configure_args -DCMAKE_BUILD_TYPE=${CONFIG})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE})
elseif(CXX_COMPILER)
  list(APPEND configure_args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()
if(SANITIZE)
  # The installed libraries carry the sanitizer runtime's references; the consumer links it too.
  list(APPEND configure_args "-DCMAKE_CXX_FLAGS=-fsanitize=${SANITIZE}"
       "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE}")
endif()
run_step("configuring the consumer" ${CMAKE_COMMAND} ${configure_args})
run_step("building the consumer" ${CMAKE_COMMAND} --build ${build} ${config_args})

# A small camera of its own and a camera number of its own, so that the block name is unique.
# video_end's camera is a video of a known number of frames: GStreamer's test source, ended.
set(video_frames 12)
if(PROGRAM STREQUAL "video_end")
  file(WRITE ${WORK_DIR}/camera.cfg "source = gstreamer\n"
       "pipeline = videotestsrc pattern=checkers-1 num-buffers=${video_frames}\n"
       "format = GRAY8\nwidth = 16\nheight = 8\nsync = false\n")
  set(program_args ${video_frames})
else()
  file(WRITE ${WORK_DIR}/camera.cfg "width = 16\nheight = 8\nbytes_per_pixel = 1\nframe_rate = 0\n")
  set(program_args)
endif()
string(RANDOM LENGTH 6 ALPHABET 0123456789 camera_no)
math(EXPR camera_no "${camera_no} + 1000000")

set(program ${build}/${PROGRAM})
if(EXISTS ${build}/${PROGRAM}.exe)
  set(program ${build}/${PROGRAM}.exe)
elseif(CONFIG AND EXISTS ${build}/${CONFIG}/${PROGRAM}.exe)
  set(program ${build}/${CONFIG}/${PROGRAM}.exe)
endif()
execute_process(COMMAND ${emulator} ${program} camera.cfg ${camera_no} ${program_args} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the ${PROGRAM} program failed (${result}):\n${output}")
endif()
message(STATUS "${output}")
