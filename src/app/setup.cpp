#include "app/setup.hpp"

#include <cstdio>

#include "app/bridge/engine_start.hpp"
#include "app/smoke.hpp"
#include "media/excluded_windows.hpp"
#include "portable/jobs.hpp"
#include "sys/hardening.hpp"
#include "sys/log.hpp"

namespace qm::app {

namespace {

// The engine will not run: the slot leaves `Starting`, and the page hears "unavailable" only when that
// changed the slot (the exit path may have taken it first). "starting" is never sent: the page assumes it
// until it hears otherwise.
void mark_engine_unavailable(AppState& state, const SetupServices& services) {
    if (state.engine.mark_unavailable() && services.engine_state_changed)
        services.engine_state_changed(EngineState::Unavailable);
}

// The page-load hook: the window's state and the time since the process began, then the probe.
void smoke_page_loaded(ShellPort& shell, rt::ThreadSender<SmokeMessage>& sender) {
    nlohmann::json affinity = nullptr;
    if (auto handle = shell.native_handle(kMainLabel); handle && *handle <= UINT32_MAX) {
        affinity = media::is_window_excluded(static_cast<std::uint32_t>(*handle)) ? 0x11 : 0;
    }
    const auto visible = shell.window_visible(kMainLabel);
    (void)sender.send(
        SmokePageLoaded{.panel = {{"affinity", affinity},
                                  {"visible", visible ? nlohmann::json(*visible) : nlohmann::json(nullptr)}},
                        .ready_ms = process_ready_ms()});
    const auto refused = [](std::string error) {
        std::fprintf(stderr, "smoke: probe eval failed: %s\n", error.c_str());
    };
    if (auto ran = shell.run_script(kMainLabel, smoke_probe_script(), refused); !ran) refused(ran.error());
}

// The smoke test's hooks and its thread; outside smoke-test mode the hooks claim and do nothing.
SmokeHooks start_smoke(ShellPort& shell, const nlohmann::json& startup) {
    auto channel = make_smoke_channel();
    auto receiver = std::make_shared<rt::ThreadReceiver<SmokeMessage>>(std::move(channel.receiver));
    auto thread = sys::NamedThread::start("smoke", [&shell, receiver, startup] {
        const int code = smoke_run(*receiver, startup, stdout);
        shell.request_exit(code);
    });
    if (!thread) {
        std::fprintf(stderr, "smoke: driver thread failed to start: %s\n", sys::error_text(thread.error()));
        return {};
    }
    thread->detach();
    SmokeHooks hooks;
    hooks.claims_navigation = [sender = channel.sender](std::string_view uri) mutable {
        auto result = smoke_result_intercept(uri);
        if (!result) return false;
        (void)sender.send(SmokePageResult{std::move(*result)});
        return true;
    };
    hooks.page_loaded = [&shell, sender = channel.sender](std::string_view) mutable {
        smoke_page_loaded(shell, sender);
    };
    return hooks;
}

}  // namespace

std::expected<void, std::string> setup(ShellPort& shell, SetupInput input, SetupServices services) {
    // 1. Facts and the start-up audio mode.
    const PlatformFacts facts = services.facts ? services.facts() : PlatformFacts{};
    auto state = std::make_shared<AppState>();
    state->stores = input.stores;
    state->game_audio_supported = facts.build_equiv >= kGameAudioBuild;
    std::optional<EngineStartArgs> start_args;
    if (input.stores) {
        // The audio choice and the game-audio flag go into the stores before anything shares them, so that
        // the page's settings show the mode the engine uses.
        std::lock_guard lock(input.stores->mutex);
        state->startup_audio_mode = settle_startup_audio(input.stores->data, state->game_audio_supported);
        state->display_name = input.stores->data.settings.name.value_or("");
        if (input.identity) {
            start_args.emplace(engine_start_args(input.stores->data, *input.identity,
                                                 state->startup_audio_mode, facts.build_equiv));
        }
    }
    std::optional<proto::PeerId> public_key;
    if (input.identity) public_key = input.identity->public_key;
    input.identity.reset();

    // 2. The media host.
    std::optional<MediaHost> media;
    if (auto started = services.start_media
                           ? services.start_media()
                           : std::expected<MediaHost, MediaHostError>(std::unexpected(
                                 MediaHostError{MediaHostError::Kind::StartFailed, "no media host"}));
        started) {
        media.emplace(std::move(*started));
        if (services.reinstall_crash_filter && services.reinstall_crash_filter()) {
            static const sys::Log bridge_log("quillmere_app::bridge");
            bridge_log.warn("crash filter had been replaced during media start; reinstalled");
        }
    } else {
        std::fprintf(stderr, "Quillmere: %s\n", started.error().text().c_str());
        start_args.reset();  // no engine without a media host
    }

    // 3. The application state.
    {
        std::lock_guard lock(state->pending_notices.mutex);
        state->pending_notices.notices = input.startup_notices;
    }
    // Without a media host the slot starts unavailable; the page, not there yet, reads it at its start.
    if (!media) (void)state->engine.mark_unavailable();

    // 4. The smoke test.
    const SmokeHooks smoke = input.smoke_test ? start_smoke(shell, input.hardening_summary) : SmokeHooks{};

    // 5. The back office and the API host.
    if (services.register_host) {
        BackOfficeInput office{.data_folder = input.data_folder,
                               .location = input.data_folder_kind,
                               .stores = input.stores,
                               .public_key = public_key,
                               .blocking = input.blocking,
                               .runtime = std::nullopt,
                               .app = services.app,
                               .error_box = services.error_box,
                               .install_log = services.install_log,
                               .make_update_client = services.make_update_client};
        if (input.shell_runtime) office.runtime = input.shell_runtime->handle();
        services.register_host(init_stores_and_logging(std::move(office)));
    }

    // 6. The link scheme's registration.
    if (services.link_registration && !input.smoke_test) {
        LinkRegistrationInput registration{.created_path = input.data_folder / "created.json",
                                           .stores = input.stores,
                                           .shared = input.shared,
                                           .interactive = input.interactive};
        auto started =
            sys::NamedThread::start("link-registration", [registration, ports = *services.link_registration] {
                register_url_scheme(registration, ports);
            });
        if (started) {
            started->detach();
        } else {
            std::fprintf(stderr, "Quillmere: link-registration thread: %s\n",
                         sys::error_text(started.error()));
        }
    }

    // 7 and 9. The shared records.
    if (services.register_state) services.register_state(state);
    if (services.register_shared) services.register_shared(input.shared);

    // 8. The deep-link inbox's reader; it lives until the inbox closes.
    if (input.shared && services.app) {
        auto started = sys::NamedThread::start(
            "link-dispatch", [app = services.app, shared = input.shared, time = services.link_dispatch_time] {
                link_inbox_loop(*app, shared->inbox, time);
            });
        if (started) {
            started->detach();
        } else {
            std::fprintf(stderr, "Quillmere: link-dispatch thread: %s\n", sys::error_text(started.error()));
        }
    }

    // 10. The main window.
    if (auto built = build_main_window(shell, input.data_folder, smoke, state->pending_notices,
                                       facts.translucent_backdrop);
        !built) {
        if (media) (void)stop_media_host(std::move(*media));
        return std::unexpected(built.error());
    }

    // 11. The engine start, only with a media host. Without the application's handle (or without an
    // identity) its body hands the host to the orderly stop and reports the engine unavailable.
    if (media && input.exit_state) {
        // The seen viewers came with the late stores in step 5: only now are the arguments complete.
        if (start_args && input.stores) {
            std::lock_guard lock(input.stores->mutex);
            add_seen_viewers(*start_args, input.stores->data);
        }
        auto host =
            std::make_shared<std::unique_ptr<MediaHost>>(std::make_unique<MediaHost>(std::move(*media)));
        auto exit_state = input.exit_state;
        auto args = std::make_shared<std::optional<EngineStartArgs>>(std::move(start_args));
        if (services.app && *args) {
            std::lock_guard lock(exit_state->engine_start_mutex);
            exit_state->app = services.app;
        }
        auto thread = sys::NamedThread::start("engine-start", [host, exit_state, state, services, args] {
            if (services.app && *args) {
                bridge::LaunchOptions launch;
                if (services.adjust_engine_launch) services.adjust_engine_launch(launch);
                bridge::start_engine({.app = services.app,
                                      .sink = nullptr,
                                      .exit_state = exit_state,
                                      .args = std::move(**args),
                                      .media_host = std::move(*host),
                                      .launch = std::move(launch),
                                      .reinstall_crash_filter = services.reinstall_crash_filter});
                return;
            }
            args->reset();
            {
                std::lock_guard lock(exit_state->engine_slot_mutex);
                exit_state->engine_slot.emplace();
                exit_state->engine_slot->media_host = std::move(*host);
            }
            mark_engine_unavailable(*state, services);
        });
        if (!thread) {
            std::fprintf(stderr, "Quillmere: engine start: %s\n", sys::error_text(thread.error()));
            mark_engine_unavailable(*state, services);
        }
        std::lock_guard lock(input.exit_state->engine_start_mutex);
        if (thread) {
            input.exit_state->engine_start_thread = std::move(*thread);
        } else {
            input.exit_state->engine_start_thread.reset();
        }
    }
    return {};
}

}  // namespace qm::app
