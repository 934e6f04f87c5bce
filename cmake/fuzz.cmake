# The fuzz target: the bridge on the simulated board under libFuzzer. The
# firmware and the target itself run under AddressSanitizer and
# UndefinedBehaviorSanitizer, the firmware gives coverage feedback; the
# board, which only models the hardware, runs at full speed.
set(VANTREL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
target_compile_options(vantrel-firmware PRIVATE ${VANTREL_FUZZ_SANITIZERS} -fsanitize=fuzzer-no-link)

add_executable(vantrel-fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/bridge_fuzz.cpp)
target_include_directories(vantrel-fuzz PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
# The target's own code (the checks, the schedule) gives no coverage: the
# firmware's alone guides the search, and the checks run at full speed.
target_compile_options(vantrel-fuzz PRIVATE ${VANTREL_FUZZ_SANITIZERS})
target_link_options(vantrel-fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(vantrel-fuzz PRIVATE vantrel-board)
set_target_properties(vantrel-fuzz PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(vantrel-fuzz vantrel-firmware)

set(VANTREL_FUZZ_RUN ${CMAKE_SOURCE_DIR}/tests/fuzz/run.sh)
add_test(NAME fuzz.replay COMMAND ${VANTREL_FUZZ_RUN} replay $<TARGET_FILE:vantrel-fuzz>)
# Every regression input is also kept as the script the target writes for it,
# which the host tests replay.
add_test(NAME fuzz.scripts COMMAND ${VANTREL_FUZZ_RUN} scripts $<TARGET_FILE:vantrel-fuzz>)
set(VANTREL_FUZZ_SECONDS 30 CACHE STRING "Length of the fuzzing session that make test runs")
# The same seed on every run, so make test explores alike each time.
add_test(NAME fuzz.session COMMAND ${CMAKE_COMMAND} -E env FUZZ_SEED=1 ${VANTREL_FUZZ_RUN} fuzz $<TARGET_FILE:vantrel-fuzz> ${VANTREL_FUZZ_SECONDS}
         ${CMAKE_BINARY_DIR}/session)
set_tests_properties(fuzz.session PROPERTIES TIMEOUT 900 DEPENDS fuzz.replay)
