/*
 * Starts the exit NAT on a thread of its own and counts the threads that have not ended. The
 * spawner makes a packet channel and a stop flag; the thread gets the receiving end, the returned
 * handle the sending end, and both share the flag. The loop is told to stop through that flag, not
 * through the std::stop_token the thread is handed.
 */
#include "quenlet/src/wireguard/exit/exit_gateway.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

namespace torvane::quenlet {

namespace {

std::atomic<size_t> g_running{0};

void nat_thread_main(usernat::PacketReceiver rx, usernat::ReplyBatchCallback reply, LogSink log, usernat::StopFlag stop,
                     usernat::UsernatSettings settings) {
  // An exception that left the thread's function would end the whole process, so it is caught here
  // and logged if there is a sink.
  try {
    auto st = usernat::usernat_start(std::move(reply), log, settings);
    usernat::usernat_loop(*st, rx, stop);
  } catch (const std::exception& e) {
    if (log) log(std::string("usernat: NAT thread ended by an error: ") + e.what());
  } catch (...) {
    if (log) log("usernat: NAT thread ended by an error");
  }
  // Outside the try block, so the receiver is let go after an error too, and before the count
  // drops.
  rx.reset();
}

}  // namespace

usernat::UsernatHandle spawn_exit_nat_thread(usernat::ReplyCallback reply, LogSink log,
                                             usernat::UsernatSettings settings) {
  return spawn_exit_nat_thread(usernat::reply_each(std::move(reply)), std::move(log), settings);
}

usernat::UsernatHandle spawn_exit_nat_thread(usernat::ReplyBatchCallback reply, LogSink log,
                                             usernat::UsernatSettings settings) {
  usernat::PacketChannel ch = usernat::make_packet_channel();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Counted before the thread exists: one that ended at once could otherwise take the unsigned
  // count below zero.
  g_running.fetch_add(1);
  OwnedThread thread;
  try {
    thread = OwnedThread("", [rx = std::move(ch.receiver), reply = std::move(reply), log, stop,
                              settings](std::stop_token) mutable {
      nat_thread_main(std::move(rx), std::move(reply), std::move(log), std::move(stop), settings);
      g_running.fetch_sub(1);
    });
  } catch (const std::system_error&) {
    g_running.fetch_sub(1);
    throw std::runtime_error("failed to spawn thread");
  }
  return usernat::UsernatHandle(std::move(ch.sender), std::move(stop), std::move(thread), std::move(log));
}

size_t exit_nat_threads_running() { return g_running.load(); }

}  // namespace torvane::quenlet
