# Run by CTest: installs the build into a prefix of its own, builds the consumer project against
# the installed package with find_package(CameraControl), and runs the consumer program.
#   cmake -DBUILD_DIR=... -DCONSUMER_SOURCE_DIR=... -DWORK_DIR=... [-DCONFIG=...] [-DGENERATOR=...]
#         [-DCXX_COMPILER=...] [-DTOOLCHAIN_FILE=...] [-DSANITIZE=...] [-DEMULATOR=a|b] -P ConsumerTest.cmake

foreach(required BUILD_DIR CONSUMER_SOURCE_DIR WORK_DIR)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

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
file(WRITE ${WORK_DIR}/camera.cfg "width = 16\nheight = 8\nbytes_per_pixel = 1\nframe_rate = 0\n")
string(RANDOM LENGTH 6 ALPHABET 0123456789 camera_no)
math(EXPR camera_no "${camera_no} + 1000000")

set(program ${build}/consumer)
if(EXISTS ${build}/consumer.exe)
  set(program ${build}/consumer.exe)
elseif(CONFIG AND EXISTS ${build}/${CONFIG}/consumer.exe)
  set(program ${build}/${CONFIG}/consumer.exe)
endif()
execute_process(COMMAND ${emulator} ${program} camera.cfg ${camera_no} WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the consumer failed (${result}):\n${output}")
endif()
message(STATUS "${output}")
