// Force-included into every benchmark source of the HVXBenchmarks program, which runs all benchmarks in
// one run: a file's own BENCHMARK_MAIN() then defines nothing, and benchmark_main supplies the one main.
#pragma once

#include <benchmark/benchmark.h>

#undef BENCHMARK_MAIN
#define BENCHMARK_MAIN() static_assert(true, "main comes from benchmark_main")
