# Builds the zip, unpacks it as a user would, holds its DLL's export and
# import tables, and runs the demo from the unpacked folder under Wine.
set(work ${BUILD_DIR}/package-test)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work}/unpacked)

execute_process(COMMAND ${CPACK} -G ZIP -B ${work} WORKING_DIRECTORY ${BUILD_DIR} RESULT_VARIABLE failed
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
file(GLOB zips ${work}/*.zip)
if(failed OR NOT zips)
  message(FATAL_ERROR "cpack made no zip:\n${output}")
endif()
list(GET zips 0 zip)
message(STATUS "package: ${zip}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${work}/unpacked)

file(GLOB_RECURSE dlls ${work}/unpacked/*/tarn_motion_rig.dll)
file(GLOB_RECURSE demos ${work}/unpacked/*/rig-demo.exe)
file(GLOB_RECURSE docs ${work}/unpacked/*/protocol.md)
if(NOT dlls OR NOT demos OR NOT docs)
  message(FATAL_ERROR "the zip lacks the DLL, rig-demo.exe or the protocol reference")
endif()

set(LIBRARY ${dlls})
set(WINDOWS TRUE)
include(${CHECK_EXPORTS})

execute_process(COMMAND ${EMULATOR} ${demos} --fast --port 20799 RESULT_VARIABLE failed OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(failed OR NOT output MATCHES "Motion rig: sending telemetry to 127.0.0.1:20799" OR NOT output MATCHES "flew [0-9]+ frames")
  message(FATAL_ERROR "the unpacked demo did not fly:\n${output}")
endif()
message(STATUS "the unpacked demo flew: ${output}")
