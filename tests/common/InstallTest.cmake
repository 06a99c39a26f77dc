# What the tests that install this build share (integration/ConsumerTest.cmake and
# packaging/PackagingTest.cmake, both run with cmake -P): a step that must succeed, a fresh
# install into a prefix of their own, and the emulator that runs what the build made.

# run_step(<what> <command>...): runs the command; a fatal error with its output unless it
# succeeds. What it printed is left in step_output.
function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  set(step_output "${output}" PARENT_SCOPE)
endfunction()

# install_build(): empties WORK_DIR and installs BUILD_DIR (its configuration CONFIG, where set)
# into ${WORK_DIR}/prefix. Leaves prefix, and config_args (--config CONFIG, or nothing) for the
# steps after it.
macro(install_build)
  set(prefix ${WORK_DIR}/prefix)
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(config_args)
  if(CONFIG)
    set(config_args --config ${CONFIG})
  endif()
  run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})
endmacro()

# The emulator of a cross build as a list (EMULATOR gives its words joined by "|"); empty where
# the programs run as they are.
set(emulator)
if(EMULATOR)
  string(REPLACE "|" ";" emulator "${EMULATOR}")
endif()
