#include "commands/command_surface.hpp"

#include <fmt/format.h>

#include <exception>
#include <future>
#include <memory>
#include <span>

#include "commands/batch_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/job_commands.hpp"
#include "commands/preview_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/swf_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/url_commands.hpp"
#include "log.hpp"

namespace kavriconverter_lib::commands {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::commands";

// The groups in the order of the table.
const std::vector<CommandEntry>& command_table() {
    // Built once, on the first call, and not changed afterwards, so pointers and references to its
    // rows stay valid for later lookups and for queued work.
    static const std::vector<CommandEntry> table = [] {
        std::vector<CommandEntry> rows;
        for (auto group : {job_commands(), import_commands(), url_commands(), settings_commands(), swf_commands(),
                           preview_commands(), batch_commands(), update_commands()}) {
            rows.insert(rows.end(), group.begin(), group.end());
        }
        return rows;
    }();
    return table;
}

const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : command_table()) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Runs `body` on the calling thread; whatever it throws becomes the error reply.
template <class Body>
Reply guarded(std::string_view name, Body&& body) {
    try {
        return body();
    } catch (const std::exception& ex) {
        log::error(kLogTarget, "[Commands] {} failed: {}", name, ex.what());
        return std::unexpected(std::string(ex.what()));
    } catch (...) {
        log::error(kLogTarget, "[Commands] {} failed", name);
        return std::unexpected(fmt::format("Command {} failed", name));
    }
}

// The entry's dispatch step. A failure claims nothing: the body meets it again and reports it.
StartClaims claim_at_dispatch(AppState& state, const CommandEntry& entry, std::string_view args_json) {
    if (!entry.claim) return {};
    try {
        return entry.claim(state, CommandArgs::parse(entry.name, args_json));
    } catch (...) {
        return {};
    }
}

// The body on a worker, with the claims of its dispatch; none of them outlives the body.
Reply run_dispatched(AppState& state, const CommandEntry& entry, std::string_view args_json, StartClaims& claims) {
    return guarded(entry.name, [&] {
        StartClaims held = std::move(claims);
        CommandArgs args = CommandArgs::parse(entry.name, args_json);
        return entry.run_claimed ? entry.run_claimed(state, args, std::move(held)) : entry.run(state, args);
    });
}

// Takes the entry's dispatch step here, then hands the call to a worker; the worker answers even
// when the body throws.
void submit(AppState& state, const CommandEntry& entry, std::string args_json, Responder respond) {
    StartClaims claims = claim_at_dispatch(state, entry, args_json);
    state.pool->submit([&state, &entry, args_json = std::move(args_json), respond = std::move(respond),
                        claims = std::move(claims)]() mutable {
        respond(run_dispatched(state, entry, args_json, claims));
    });
}

}  // namespace

std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const CommandEntry& entry : command_table()) names.push_back(entry.name);
    return names;
}

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Reply run_command(AppState& state, std::string_view name, std::string_view args_json) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return std::unexpected(command_not_found_text(name));
    return guarded(name, [&] { return entry->run(state, CommandArgs::parse(name, args_json)); });
}

bool invoke_handler(AppState& state, std::string name, std::string args_json, Responder respond) {
    const CommandEntry* entry = find_command(name);
    if (!entry) return false;
    submit(state, *entry, std::move(args_json), std::move(respond));
    return true;
}

void dispatch(AppState& state, std::string name, std::string args_json, Responder respond) {
    const CommandEntry* entry = find_command(name);
    // This answer is given on the calling thread before dispatch returns, so invoke then finds its
    // future already set.
    if (!entry) return respond(std::unexpected(command_not_found_text(name)));
    submit(state, *entry, std::move(args_json), std::move(respond));
}

Reply invoke(AppState& state, std::string name, std::string args_json) {
    // std::function needs a copyable target and a promise can only be moved, hence the shared
    // pointer. It also keeps the promise alive until the responder is done with it.
    auto answer = std::make_shared<std::promise<Reply>>();
    std::future<Reply> reply = answer->get_future();
    dispatch(state, std::move(name), std::move(args_json), [answer](Reply r) { answer->set_value(std::move(r)); });
    return reply.get();
}

}  // namespace kavriconverter_lib::commands
