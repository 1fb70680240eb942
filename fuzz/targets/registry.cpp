/*
 * Keeps the table that pairs each target's name with its function, and the single process-wide
 * handler through which fail() reports.
 */
#include <cstdio>
#include <cstdlib>

#include "targets.hpp"

namespace brindle::fuzz {
namespace {

constexpr Target kTargets[] = {
    {"json_reader", json_reader}, {"yaml_reader", yaml_reader},
    {"manifest", manifest},       {"marker", marker},
    {"duration", duration},       {"time", time},
    {"template_renderer", template_renderer}, {"charset", charset},
    {"http_request", http_request},
};

void abort_on_failure(std::string_view what) {
  // The view need not end in a null byte, so its length goes in as the precision.
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

FailureHandler handler = abort_on_failure;

}  // namespace

std::span<const Target> targets() { return kTargets; }

// Null restores the aborting default, so fail() can call the pointer unchecked.
void set_failure_handler(FailureHandler h) { handler = h ? h : abort_on_failure; }
void fail(std::string_view what) { handler(what); }

}  // namespace brindle::fuzz
