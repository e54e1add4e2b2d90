/*
 * Builds the parts that setup hands on: the log ring, the late stores, the updater and the texts
 * about this peer and build. The updater gets callbacks that hold shared pointers to the page's
 * handle and to the stores, so they stay usable after the input is gone. The steps depend on their
 * order: logging comes first, and the updater must be complete before its periodic task starts.
 */
#include "app/back_office.hpp"

#include "portable/diagnostics/ring_sink.hpp"
#include "portable/update/build_version.hpp"
#include "portable/update/swap.hpp"
#include "portable/update/update_check.hpp"

namespace qm::app {

namespace update = portable::update;

// UpdateFailed is taken as the remaining case; std::get would throw if the event held anything
// else.
bridge::AppEvent updater_app_event(const update::UpdaterEvent& event) {
    if (const auto* available = std::get_if<update::UpdateAvailable>(&event))
        return bridge::app_event::UpdateAvailable{available->info};
    if (const auto* progress = std::get_if<update::UpdateProgress>(&event))
        return bridge::app_event::UpdateProgressed{
            bridge::UpdateProgress{progress->phase, progress->received_bytes, progress->total_bytes}};
    return bridge::app_event::UpdateFailed{std::get<update::UpdateFailed>(event).reason};
}

BackOffice init_stores_and_logging(BackOfficeInput input) {
    BackOffice office;
    office.data_folder = input.data_folder;

    // 1-2. The log, before anything below logs.
    office.ring = input.install_log ? input.install_log() : portable::diagnostics::install_diagnostics_log();

    // 3. The two late stores, under the stores' lock.
    if (input.stores) portable::install_late_stores(*input.stores, input.data_folder);

    // 4. The updater's host.
    auto app = input.app;
    // Without a page handle the exit request does nothing.
    auto swap = std::make_shared<update::SwapHost>(update::make_swap_host(
        input.data_folder / "created.json",
        [app](int code) {
            if (app) app->request_exit(code);
        },
        input.error_box));
    auto emit = [app](const update::UpdaterEvent& event) {
        if (app) bridge::emit_app_event(*app, updater_app_event(event));
    };
    // Copies two flags out under the lock, so the updater holds no reference into the stores.
    // Without stores it gets a default view.
    auto read_stores = [stores = input.stores]() -> update::UpdaterStoreView {
        if (!stores) return {};
        std::lock_guard lock(stores->mutex);
        return {.stream_active = stores->data.stream_tally.has_value(),
                .auto_check = stores->data.settings.update_check == portable::settings::UpdateCheck::Auto};
    };
    office.updater = update::make_updater_host(
        input.data_folder, input.blocking, std::move(emit), std::move(read_stores), std::move(swap),
        input.updater_config ? std::move(*input.updater_config) : update::shipped_updater_config());
    // Has to come before the periodic check is spawned, so that its first request already uses
    // this client.
    if (input.make_update_client) office.updater->make_client = std::move(input.make_update_client);

    // 5. The diagnostics context's own parts.
    office.report_app = {
        .version = update::build_version_text(), .build_label = "release", .location = input.location};

    // 6. The periodic check.
    if (input.runtime) input.runtime->spawn_detached(update::update_check_task(office.updater));

    // 7. This peer's fingerprint text.
    if (input.public_key)
        office.fingerprint = proto::short_id_text(proto::key_fingerprint(*input.public_key));
    // Without a public key the fingerprint is still empty here.
    return office;
}

}  // namespace qm::app
