/*
 * Queues jobs on the GLib main loop and remembers which thread runs it.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <memory>
#include <thread>

namespace brindle::desktop::shell {
namespace {

// Until claim_main_thread stores an id, this matches no running thread.
std::atomic<std::thread::id> main_thread_id{};

gboolean run_job(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes the job run once; GLib then calls delete_job to free it.
  return G_SOURCE_REMOVE;
}

void delete_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void claim_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> job) {
  // g_idle_add is safe from any thread; the default context is the loop's.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), delete_job);
}

}  // namespace brindle::desktop::shell
