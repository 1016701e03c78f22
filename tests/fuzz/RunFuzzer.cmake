# Runs one fuzzer for a bounded time on a working copy of its seeds; fails on a finding.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -print_final_stats=1 -timeout=10
            -rss_limit_mb=2048 -artifact_prefix=${WORK}/ ${WORK} ${SEEDS}
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "fuzzer found a problem (exit ${result}); the input is in ${WORK}")
endif()
