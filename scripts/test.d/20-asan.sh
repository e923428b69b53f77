#!/usr/bin/env bash
# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer, in the project's one sanitizer
# build (scripts/configure-asan.sh: clang-19, build-asan), which the fuzz targets of the next
# stage share: builds every registered test except the end-to-end ones below, and runs them. Any
# sanitizer report fails its test (UBSan does not recover; ASan aborts).
#
# Left to the normal build: the tests that start quorled (directly or through the quorle
# client), real registries, a Docker Engine or real containers, the tree-sitter driver tests
# (twelve large generated grammars would double the build) and the Python interoperability check.
# They spend their time waiting on other processes (dockerd, docker-registry, skopeo, containers),
# not in our code; the code they drive is covered here by the unit tests of the same modules.
set -euo pipefail
cd "$(dirname "$0")/../.."
dir=${QUORLE_ASAN_BUILD_DIR:-build-asan}
end_to_end='^(quorled_test|quorled_relay_test|quorlectl_test|quorle_test|quorled_operations_test|runtime_registry_test|runtime_docker_daemon_test|runtime_container_test|runtime_security_test|ts_driver_test|ts_e2e_test|protocol_interop_test)$'

bash scripts/configure-asan.sh
# The unit tests are the registered GoogleTest programs (a test named after its own build
# target) not matched above; script-driven tests are left to the normal build.
mapfile -t targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): .*/\1/p' | sort -u)
mapfile -t tests < <(ctest --test-dir "$dir" -N | sed -n 's/^ *Test *#[0-9]*: *//p' |
  grep -Ev "$end_to_end" | sort -u | comm -12 - <(printf '%s\n' "${targets[@]}"))
((${#tests[@]})) || { echo "no unit tests found" >&2; exit 1; }
ninja -C "$dir" "${tests[@]}"
selected="^($(IFS='|'; echo "${tests[*]}"))\$"

# ASan makes stack frames several times larger; the payload-depth tests of the wire decoder
# (4096 nested messages, decoded recursively) need more than the usual 8 MiB main stack under it.
ulimit -s 65536
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$dir" --output-on-failure -j2 -R "$selected"
