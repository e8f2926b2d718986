# Installs the build into a scratch prefix, builds examples/ against it as an outside project,
# and runs every example: the two windows offscreen for a moment (they must start and keep
# running), the graph to its end once approved and once refused on stdin, and the MCP agent
# against the test suite's MCP server, on the mock model and against a scripted chat service
# that makes it call one of the server's tools.
include(${CMAKE_CURRENT_LIST_DIR}/InstallForConsumers.cmake)

# The examples pick a network model when these are set; here only the scripted service sets them.
foreach(variable OPENAI_API_KEY OPENAI_BASE_URL OPENAI_MODEL)
    unset(ENV{${variable}})
endforeach()

set(example_flags "")
if(COMPILER_ID MATCHES "GNU|Clang")
    set(example_flags "-Wall -Wextra")
    if(WERROR)
        set(example_flags "${example_flags} -Werror")
    endif()
endif()
set(build ${WORK_DIR}/examples-build)
list(TRANSFORM configure_args REPLACE "^-DCMAKE_CXX_FLAGS=(.*)$" "-DCMAKE_CXX_FLAGS=\\1 ${example_flags}")
run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${build} ${configure_args})
run(${CMAKE_COMMAND} --build ${build})

# expect_output(NAME INPUT text OUTPUT regex... COMMAND program args...): runs the program to
# its end with text on stdin; it must exit with 0 and print every regex.
function(expect_output name)
    cmake_parse_arguments(PARSE_ARGV 1 expect "" "INPUT" "OUTPUT;COMMAND")
    file(WRITE ${WORK_DIR}/${name}.in "${expect_INPUT}")
    execute_process(COMMAND ${expect_COMMAND} INPUT_FILE ${WORK_DIR}/${name}.in TIMEOUT 60
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${name} failed (${result}):\n${output}")
    endif()
    foreach(expected IN LISTS expect_OUTPUT)
        if(NOT output MATCHES "${expected}")
            message(FATAL_ERROR "${name} did not print '${expected}':\n${output}")
        endif()
    endforeach()
endfunction()

# A window that closes by itself, or crashes, ends before the timeout.
foreach(window chat-window agent-approval)
    execute_process(COMMAND ${build}/${window} TIMEOUT 3
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result MATCHES "timeout")
        message(FATAL_ERROR "${window} ended (${result}) instead of showing its window:\n${output}")
    endif()
endforeach()

expect_output(graph-approved INPUT "y\n" COMMAND ${build}/graph-review ${WORK_DIR}/checkpoints-y
    OUTPUT "ran draft\n" "Draft of the weekly report\nSend it\\? \\[y/N\\] ran send\nSent\\. 2 checkpoints")
expect_output(graph-refused INPUT "n\n" COMMAND ${build}/graph-review ${WORK_DIR}/checkpoints-n
    OUTPUT "ran send\nNot sent\\. 2 checkpoints")

set(connected "Connected to qtagent-mcp-test-server \\(MCP [0-9-]+\\), tools: [^\n]*mcp_echo")
expect_output(mcp-mock COMMAND ${build}/mcp-agent "Hello" ${MCP_TEST_SERVER}
    OUTPUT "${connected}" "Corvane 模拟模型正在本地运行")
set(requests ${WORK_DIR}/mcp-requests.jsonl)
expect_output(mcp-tool-call INPUT "y\n"
    COMMAND ${SCRIPTED_CHAT_SERVICE} --record ${requests} ${ANSWERS_DIR}/mcp-agent-answers.json
            ${build}/mcp-agent "Say hello through the server" ${MCP_TEST_SERVER}
    OUTPUT "${connected}" "Allow mcp_echo {\"text\":\"hello from the agent\"}\\? \\[y/N\\] "
           "\\[mcp_echo\\] success: hello from the agent\n" "The server said it back\\.")
# The model read the server's answer: the second request carries it as the tool's result.
file(STRINGS ${requests} sent)
list(LENGTH sent count)
if(NOT count EQUAL 2)
    message(FATAL_ERROR "The scripted service got ${count} requests, not 2")
endif()
list(GET sent 1 second)
if(NOT second MATCHES "\"role\":\"tool\"" OR NOT second MATCHES "hello from the agent")
    message(FATAL_ERROR "The second request does not carry the tool's result:\n${second}")
endif()
