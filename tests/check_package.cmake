# Builds the zip, unpacks it as a user would, holds its listing to its
# README, finds the licence and the header, reads every binary's version
# resource, holds the DLL's export and import tables, and runs the demo from
# the unpacked folder under Wine.
cmake_minimum_required(VERSION 3.25)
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

# Every file in the zip is named in its README, and the README names no
# file that is missing.
file(GLOB tops LIST_DIRECTORIES true ${work}/unpacked/*)
list(LENGTH tops top_count)
if(NOT top_count EQUAL 1)
  message(FATAL_ERROR "the zip should unpack into one folder, not: ${tops}")
endif()
file(GLOB_RECURSE listing RELATIVE ${tops} ${tops}/*)
file(READ ${tops}/README.txt readme)
# Windows line endings throughout (read as text, the file has one byte
# fewer for each line), and every heading's underline as long as it.
file(SIZE ${tops}/README.txt readme_bytes)
string(LENGTH "${readme}" readme_length)
string(REGEX MATCHALL "\n" readme_lines "${readme}")
list(LENGTH readme_lines readme_line_count)
math(EXPR carriage_returns "${readme_bytes} - ${readme_length}")
if(NOT carriage_returns EQUAL readme_line_count)
  message(FATAL_ERROR "the zip's README.txt ends ${carriage_returns} of its ${readme_line_count} lines with CR LF")
endif()
string(REGEX MATCHALL "[^\n]+\n-+\n" headings "${readme}")
foreach(heading ${headings})
  string(REGEX MATCH "^([^\n]+)\n(-+)\n$" parts "${heading}")
  string(LENGTH "${CMAKE_MATCH_1}" title_length)
  string(LENGTH "${CMAKE_MATCH_2}" line_length)
  if(NOT title_length EQUAL line_length)
    message(FATAL_ERROR "the zip's README.txt underlines '${CMAKE_MATCH_1}' with ${line_length} dashes")
  endif()
endforeach()
foreach(expected README.txt LICENSE.txt include/tarn_motion_rig.h docs/host.md docs/protocol.md docs/rig-setup.md
                 bin/tarn_motion_rig.dll bin/rig-demo.exe bin/rig-monitor.exe bin/rig-plot.exe bin/rig-replay.exe)
  if(NOT expected IN_LIST listing)
    message(FATAL_ERROR "the zip lacks ${expected}; it holds: ${listing}")
  endif()
endforeach()
foreach(entry ${listing})
  string(FIND "${readme}" "${entry}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the zip's README.txt does not mention ${entry}")
  endif()
endforeach()
string(REGEX MATCHALL "(bin|docs|include|tools)/[A-Za-z0-9_./-]+[A-Za-z0-9]" named "${readme}")
foreach(entry ${named})
  if(NOT entry IN_LIST listing)
    message(FATAL_ERROR "the zip's README.txt names ${entry}, which the zip lacks")
  endif()
endforeach()
file(READ ${tops}/LICENSE.txt licence)
if(NOT licence MATCHES "MIT License")
  message(FATAL_ERROR "LICENSE.txt is not the MIT licence")
endif()

# Each binary says what it is and which version, as Explorer shows it.
foreach(binary tarn_motion_rig.dll rig-demo.exe rig-monitor.exe rig-plot.exe rig-replay.exe)
  execute_process(COMMAND ${WINDRES} -i ${tops}/bin/${binary} -O rc RESULT_VARIABLE failed OUTPUT_VARIABLE rc
                  ERROR_VARIABLE rc)
  if(failed OR NOT rc MATCHES "VALUE \"FileVersion\", \"${VERSION}" OR NOT rc MATCHES "VALUE \"OriginalFilename\", \"${binary}"
     OR NOT rc MATCHES "FileDescription")
    message(FATAL_ERROR "${binary} has no proper version resource:\n${rc}")
  endif()
endforeach()

file(GLOB_RECURSE dlls ${work}/unpacked/*/tarn_motion_rig.dll)
file(GLOB_RECURSE demos ${work}/unpacked/*/rig-demo.exe)
file(GLOB_RECURSE docs ${work}/unpacked/*/protocol.md)
if(NOT dlls OR NOT demos OR NOT docs)
  message(FATAL_ERROR "the zip lacks the DLL, rig-demo.exe or the protocol reference")
endif()

set(LIBRARY ${dlls})
set(WINDOWS TRUE)
include(${CHECK_EXPORTS})

# The unpacked demo flies into the unpacked monitor, on a port the system
# picks: nothing goes to a port that rig software may have.
file(GLOB_RECURSE monitors ${work}/unpacked/*/rig-monitor.exe)
set(fly [=[
"$1" "$2" --port 0 --no-view --until-idle 2 --ready-file "$4" &
monitor=$!
while [ ! -s "$4" ]; do kill -0 "$monitor" 2>/dev/null || exit 3; sleep 0.1; done
port=$(head -n 1 "$4" | tr -d '\r' | sed 's/.*://')
"$1" "$3" --fast --port "$port" || exit 4
wait "$monitor" || exit 5
echo "into port $port"
]=])
execute_process(COMMAND sh -c "${fly}" sh ${EMULATOR} ${monitors} ${demos} ${work}/monitor.ready
                RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 240)
string(REGEX MATCH "into port ([0-9]+)" into "${output}")
if(failed OR NOT into OR NOT output MATCHES "Motion rig: sending telemetry to 127.0.0.1:${CMAKE_MATCH_1}"
   OR NOT output MATCHES "flew ([0-9]+) frames")
  message(FATAL_ERROR "the unpacked demo did not fly into the unpacked monitor:\n${output}")
endif()
string(REGEX MATCH "flew ([0-9]+) frames" flew "${output}")
if(NOT output MATCHES "rig-monitor: ${CMAKE_MATCH_1} datagrams, [0-9.]+ per second, lost 0")
  message(FATAL_ERROR "the unpacked monitor did not receive every datagram:\n${output}")
endif()
message(STATUS "the unpacked demo flew: ${output}")

# The bridge's launcher only starts rig-monitor, which asks for the port and
# the full scale itself: whatever is typed, nothing runs as a command and no
# file appears, and each answer is one number or is refused in one line. The
# spaces typed around a number are no part of it, and a decimal comma reads
# as a point.
set(launch_dir ${work}/launcher)
file(MAKE_DIRECTORY ${launch_dir})
function(launch answers expected_status expected_text)
  file(WRITE ${work}/answers.txt "${answers}")
  execute_process(COMMAND ${EMULATOR} cmd /c ${tops}/bridge-to-rig-software.cmd WORKING_DIRECTORY ${launch_dir}
                  INPUT_FILE ${work}/answers.txt RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
                  TIMEOUT 120)
  file(GLOB left LIST_DIRECTORIES true ${launch_dir}/* ${tops}/*.txt ${tops}/*.csv ${tops}/bin/*.txt ${tops}/bin/*.csv)
  list(REMOVE_ITEM left ${tops}/README.txt ${tops}/LICENSE.txt)
  if(NOT status EQUAL expected_status OR NOT output MATCHES "${expected_text}" OR left)
    message(FATAL_ERROR "bridge-to-rig-software.cmd, answered [${answers}]: exit ${status}, files ${left}:\n${output}")
  endif()
endfunction()
set(refused_port "rig-monitor: the port: ")
launch("1\" & echo PWNED > x3.txt & rem \"\n" 2 "${refused_port}'1\" & echo PWNED > x3.txt & rem \"' is more")
launch(" 1\"&type>x4.txt&rem\"\n" 2 "${refused_port}'1\"&type>x4.txt&rem\"' is not a port number")
launch("5300|type>x5.txt\n" 2 "${refused_port}'5300|type>x5.txt' is not a port number")
launch("^&type>x6.txt\n" 2 "${refused_port}'\\^&type>x6.txt' is not a port number")
launch("%COMSPEC%\n" 2 "${refused_port}'%COMSPEC%' is not a port number")
launch("!port!\n" 2 "${refused_port}'!port!' is not a port number")
launch("  53x0 \n" 2 "${refused_port}'53x0' is not a port number")
string(REPEAT "9" 5000 long)
launch("${long}\n" 2 "${refused_port}the answer is 5000 characters long")
launch("" 2 "${refused_port}none was given")
launch("5300\n1 --csv injected.csv\n" 2 "rig-monitor: the full scale: '1 --csv injected.csv' is more than one value")
launch("5300\n1\" --csv injected.csv \"\n" 2 "rig-monitor: the full scale: .* is more than one value")
launch("5300\n%RANDOM%&type>x7.txt\n" 2 "rig-monitor: the full scale: '%RANDOM%&type>x7.txt' is not a number of g")
# Good answers reach the monitor, which bridges with them.
file(WRITE ${work}/answers.txt " 5300 \n 0,7 \n")
execute_process(COMMAND ${EMULATOR} ${monitors} --ask --port 0 --no-view --seconds 1 INPUT_FILE ${work}/answers.txt
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
if(NOT status EQUAL 0 OR NOT output MATCHES "dash:127.0.0.1:5300" OR NOT output MATCHES "0.7 g")
  message(FATAL_ERROR "rig-monitor --ask did not bridge with its answers (exit ${status}):\n${output}")
endif()
