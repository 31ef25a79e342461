# Sourced by sanitize.sh and fuzz.sh: one clang build (build-asan) serves both the suite under
# AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer and the libFuzzer targets,
# since every library is instrumented the same way for both; building it once saves a whole
# build of the program and its libraries.
clang_asan_dir=build-asan
clang_asan_packages=(clang libclang-rt-14-dev)

build_clang_asan() {
  install_missing "${build_packages[@]}" "${clang_asan_packages[@]}"
  # -O1: what the sanitizers are made for, and a third less compile time than -O2; -g1: line
  # tables name every frame of a report, at a third less compile time than full -g.
  CC=clang CXX=clang++ cmake -S . -B "$clang_asan_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVANTORELL_FUZZ=ON -DVANTORELL_STATIC_LIBS=OFF \
    -DVANTORELL_BUILD_TESTS=ON -DVANTORELL_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$clang_asan_dir"
}
