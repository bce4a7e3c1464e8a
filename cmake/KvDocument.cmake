# Runs PROGRAM with ARGS (a list) and keeps its standard output in OUTPUT,
# gzipped as Debian wants manual pages when GZIP is set (-n: no name or time,
# so that two builds give the same bytes). A sanitizer build's leak report
# is not what this run is for.
set(ENV{ASAN_OPTIONS} detect_leaks=0)
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    file(REMOVE ${OUTPUT}.tmp)
    message(FATAL_ERROR "${PROGRAM} ${ARGS}: ${status}")
endif()
if(GZIP)
    execute_process(COMMAND gzip -9nf ${OUTPUT}.tmp RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${OUTPUT}.tmp: ${status}")
    endif()
    file(RENAME ${OUTPUT}.tmp.gz ${OUTPUT})
else()
    file(RENAME ${OUTPUT}.tmp ${OUTPUT})
endif()
