// The handler's terminal and script arms: opening, feeding, resizing and closing terminals, and
// running script steps.

#include <boost/asio/this_coro.hpp>

#include "agent/async/spawn.h"
#include "agent/connection/handler_arms.h"
#include "agent/logging/log.h"
#include "agent/logging/log_targets.h"
#include "agent/shell/script_step.h"
#include "agent/shell/terminal_session.h"
#include "shared/wire/base64.h"

namespace jorv::handler {

namespace asio = boost::asio;

namespace {

// Terminals are started on the pool's priority executor, while the script tasks below get its
// ordinary one.
async::BlockingPool::executor_type terminal_pool(HandlerContext& ctx) { return ctx.pool.priority_executor(); }

// The session under `id` when it is in the map. Called with the map's lock held.
std::shared_ptr<TerminalSession> find_session(std::unordered_map<std::string, std::shared_ptr<TerminalSession>>& map,
                                              const std::string& id) {
  auto it = map.find(id);
  // The pointer is returned as a copy, so the session stays alive for the caller even if its map
  // entry is erased meanwhile. Null stands for an unknown id, and callers must check for it.
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// Only starts the step: the spawned task runs by itself and this arm returns without waiting for
// it, so a long script does not hold up the caller. Whatever the task reports has to go through
// the outbound sender it is given. Detached and ordinary steps differ only in the task chosen.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::RunScript& m) {
  log::info(kRunTarget, "executing script step",
            {log::kv("step_id", m.step_id), log::kv("interpreter", m.interpreter), log::kv("timeout_secs", m.timeout_secs),
             log::kv("run_as_user", m.run_as_user), log::kv("detached", m.detached)});
  ScriptStep step{m.step_id, m.interpreter, m.script, m.timeout_secs, m.run_as_user};
  const auto ex = co_await asio::this_coro::executor;
  if (m.detached) {
    async::spawn_logged(ex, "detached script", detached_script_task(std::move(step), ctx.outbound,
                                                                    ctx.pool.get_executor(), ctx.services.scripts));
  } else {
    async::spawn_logged(ex, "script step", script_run_task(std::move(step), ctx.outbound, ctx.pool.get_executor(),
                                                           ctx.services.scripts));
  }
}

// Works in two locked stretches around the slow part: look up and clear the entry, spawn with the
// map unlocked, then lock again to store the new session. Until the second stretch the id is
// absent from the map, so the other terminal arms treat it as unknown.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalRequest& m) {
  auto terminals = co_await ctx.registry.terminals->lock();
  // An ended session can still sit in the map, so finding the id is not enough: only a live one is
  // kept. In that case nothing is spawned or sent, and `m.user` is not applied.
  if (auto live = find_session(*terminals, m.session_id); live && !live->ended()) {
    log::info(kRunTarget, "reattaching console to existing terminal session", {log::kv("session_id", m.session_id)});
    co_return;
  }
  // Drops the ended session's entry if there is one; for a new id this does nothing.
  terminals->erase(m.session_id);
  // The lock must go before the spawn is awaited, or every task needing the map would wait until
  // the shell has started.
  terminals.unlock();
  log::info(kRunTarget, "opening terminal session", {log::kv("session_id", m.session_id)});
  TerminalStart start{ctx.config.device_id, m.session_id, ctx.outbound, ctx.registry.ad_hoc, m.user};
  const auto io = co_await asio::this_coro::executor;
  auto session = co_await spawn_terminal_session(io, terminal_pool(ctx), std::move(start), ctx.services.terminal);
  if (!session) {
    // A failed start is reported as a `TerminalClosed` carrying the reason, so the server learns
    // that this id has no terminal. No entry is left in the map.
    const std::string error = session.error().full();
    log::warn(kRunTarget, "failed to spawn terminal session", {log::kv("session_id", m.session_id), log::kv("error", error)});
    AgentMessage closed =
        agent_msg::TerminalClosed{ctx.config.device_id, m.session_id, "failed to start shell: " + error, Envelope::now()};
    co_await reply(ctx, std::move(closed));
    co_return;
  }
  auto relocked = co_await ctx.registry.terminals->lock();
  (*relocked)[m.session_id] = std::move(*session);
}

// Looks the session up, decodes, then queues the bytes as a command. The map stays locked until
// the send finishes, and its result is dropped: input that could not be queued is not reported.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalInput& m) {
  auto terminals = co_await ctx.registry.terminals->lock();
  auto session = find_session(*terminals, m.session_id);
  if (!session) {
    log::debug(kRunTarget, "terminal input for unknown session; ignoring", {log::kv("session_id", m.session_id)});
    co_return;
  }
  // Bad base64 discards this message alone; the session stays open and nothing reaches the shell.
  auto bytes = wire::base64_decode(m.data_base64);
  if (!bytes) {
    log::warn(kRunTarget, "invalid base64 in terminal input",
              {log::kv("session_id", m.session_id), log::kv("error", bytes.error())});
    co_return;
  }
  // Built from the byte range, so zero bytes survive: "bHMK" becomes the three bytes of "ls" and a
  // newline.
  TerminalCommand input = terminal_cmd::Input{std::string(bytes->begin(), bytes->end())};
  (void)co_await send_terminal_command(*session, std::move(input), ctx.services.terminal->timings.command_wait);
}

asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalClose& m) {
  log::info(kRunTarget, "closing terminal session", {log::kv("session_id", m.session_id)});
  auto terminals = co_await ctx.registry.terminals->lock();
  auto it = terminals->find(m.session_id);
  if (it == terminals->end()) co_return;
  // The pointer is moved out before the erase, so this local keeps the session alive for the
  // `Close` command below. With the entry gone, later input for the id is ignored, and a later
  // request opens a new terminal.
  auto session = std::move(it->second);
  terminals->erase(it);
  // A session whose queue stays full still ends: dropping the last sender closes its queue.
  TerminalCommand close = terminal_cmd::Close{};
  (void)co_await send_terminal_command(*session, std::move(close), ctx.services.terminal->timings.command_wait);
}

// An unknown id is passed over without even a log line.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalResize& m) {
  auto terminals = co_await ctx.registry.terminals->lock();
  if (auto session = find_session(*terminals, m.session_id)) {
    TerminalCommand resize = terminal_cmd::Resize{m.cols, m.rows};
    (void)co_await send_terminal_command(*session, std::move(resize), ctx.services.terminal->timings.command_wait);
  }
}

// The session keeps its id and map entry; the change travels as a command through the same call as
// input and resizes.
asio::awaitable<void> handle(HandlerContext& ctx, const server_msg::TerminalChangeUser& m) {
  log::info(kRunTarget, "changing terminal session user", {log::kv("session_id", m.session_id)});
  auto terminals = co_await ctx.registry.terminals->lock();
  auto session = find_session(*terminals, m.session_id);
  if (!session) {
    log::debug(kRunTarget, "change-user for unknown terminal session; ignoring", {log::kv("session_id", m.session_id)});
    co_return;
  }
  TerminalCommand change = terminal_cmd::ChangeUser{m.user};
  (void)co_await send_terminal_command(*session, std::move(change), ctx.services.terminal->timings.command_wait);
}

}  // namespace jorv::handler
