/*
 * Runs the three application commands that sit behind busy gates, each as a coroutine that checks
 * what it needs, takes its gate and only then starts the slow work. The gate's hold stays in the
 * coroutine's frame or moves into the task that does the work. The network check stores its
 * summary in the host, where a later export picks it up under the same mutex. Awaited jobs answer
 * in two layers: the outer says whether the job ran, the inner what it produced.
 */
#include "app/api/app_operations.hpp"

#include <asio/this_coro.hpp>

#include "portable/diagnostics/export.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::app::api {
namespace {

namespace diag = portable::diagnostics;

// The answer is a snapshot, possibly stale once the lock is dropped, so the export repeats the
// test under the lock it writes the report with.
bool is_live(portable::AppStores& stores) {
    std::lock_guard lock(stores.mutex);
    return stores.data.stream_tally.has_value();
}

// Keeps the release page's gate closed until a launcher that outlasted the wait has answered.
asio::awaitable<void> release_when_answered(PageOpening opening, rt::BusyGateHold hold) {
    (void)co_await rt::next_from(opening);
    // Reached whatever the launcher answered. The hold came in by value, so this frame keeps it
    // during the wait.
    hold.release();
}

AppReply exported(ExportResultKind kind, std::string file_name = {}) {
    return AppReply(reply::Exported{ExportResult{kind, std::move(file_name)}});
}

// The chosen target's checks, in order; the caller holds no lock.
bool acceptable_target(const std::filesystem::path& target, const DiagnosticsContext& context,
                       portable::AppStores& stores) {
    // The extension includes its dot: "report.TXT" yields ".TXT" and "TXT" is tested, while
    // "report" and "report." yield fewer than two characters and are refused.
    const std::string extension = target.extension().string();
    if (extension.size() < 2 || !diag::is_txt_extension(std::string_view(extension).substr(1))) return false;
    if (diag::is_inside_folder_resolved(target, context.data_folder)) return false;
    std::vector<std::filesystem::path> files;
    {
        std::lock_guard lock(stores.mutex);
        files = diag::collect_report_pairs(stores.data);
    }
    return !diag::find_name_ignore_ascii_case(files, target);
}

}  // namespace

asio::awaitable<DispatchAnswer> export_diagnostics(std::shared_ptr<ApiHost> host,
                                                   std::shared_ptr<portable::AppStores> stores) {
    auto& context = host->diagnostics;
    if (!context.save_dialog) co_return AppCommandError::NotAvailable;
    diag::LastResults last;
    if (host->updater) {
        if (auto verified = host->updater->copy_last_verified()) {
            last.release = diag::VerifiedRelease{
                verified->version.text(), std::string(portable::update::release_key_name(verified->signer))};
        }
    }
    {
        std::lock_guard lock(host->last_network_report.mutex);
        last.network = host->last_network_report.report;
    }
    if (is_live(*stores)) co_return exported(ExportResultKind::RefusedWhileLive);
    // Taken after the refusals above, so a refused call does not occupy the gate.
    auto hold = rt::try_enter_busy_gate(context.export_gate, host->clock->now());
    if (!hold) co_return AppCommandError::Busy;

    const std::string default_name =
        diag::diagnostics_export_file_name(rt::unix_seconds(host->clock->system_now()));
    // The closure owns its copies of the service pointer and the name, because it runs on another
    // thread.
    auto dialog = start_host_job(*host, [save_dialog = context.save_dialog, default_name] {
        return save_dialog->choose_target(default_name);
    });
    auto chosen = co_await dialog.result();
    // An outer failure means the dialog job did not finish; an empty inner value means the dialog
    // was dismissed.
    if (!chosen) co_return AppCommandError::Internal;
    if (!*chosen) co_return exported(ExportResultKind::Cancelled);
    const std::filesystem::path target = std::move(**chosen);
    if (!acceptable_target(target, context, *stores)) co_return AppCommandError::InvalidInput;

    diag::ExportJobInput input{target, {}, context.ring};
    {
        std::lock_guard lock(stores->mutex);
        // A stream may have started while the dialog was open. The test and the report share one
        // lock, so no stream can begin between them.
        if (stores->data.stream_tally) co_return exported(ExportResultKind::RefusedWhileLive);
        input.report = diag::write_diagnostics_report(context.app, stores->data, last);
    }
    auto job = start_host_job(*host, [input = std::move(input)]() mutable {
        return diag::export_diagnostics_job(std::move(input));
    });
    auto written = co_await job.result();
    if (!written) co_return AppCommandError::Internal;
    if (!*written) co_return AppCommandError::SaveFailed;
    co_return exported(ExportResultKind::Saved, std::move(**written));
}

asio::awaitable<DispatchAnswer> run_network_check(std::shared_ptr<ApiHost> host) {
    auto engine = host->network_check ? host->network_check->get() : std::nullopt;
    std::shared_ptr<NetworkCheck> check;
    if (engine && engine->runtime && host->check_for_endpoint)
        check = host->check_for_endpoint(engine->endpoint);
    if (!check) co_return AppCommandError::NotAvailable;
    auto hold = rt::try_enter_busy_gate(host->network_check_gate, host->clock->now());
    if (!hold) co_return AppCommandError::Busy;
    // The hold travels with the check, so the gate follows the task and not this coroutine.
    auto task = spawn_app_host_task(engine->runtime, std::move(check), std::move(*hold));
    // Lets go of the copied slot value before the wait, so this suspended coroutine does not hold
    // on to it.
    engine.reset();
    auto outcome = co_await task.join();
    if (!outcome || !*outcome) co_return AppCommandError::NotAvailable;
    auto summary = network_report_reply(**outcome);
    {
        // The summary is copied here first, because the reply below moves it away.
        std::lock_guard lock(host->last_network_report.mutex);
        host->last_network_report.report = summary;
    }
    co_return AppReply(reply::NetworkReport{std::move(summary)});
}

std::string release_page_address(const ReleasePage& page) {
    return "https://" + page.host + "/" + page.repository + "/releases/latest";
}

asio::awaitable<std::expected<void, AppCommandError>> open_release_page(std::shared_ptr<ApiHost> host) {
    ReleasePage& page = host->release_page;
    if (page.host.empty() || !page.opener) co_return std::unexpected(AppCommandError::NotAvailable);
    auto hold = rt::try_enter_busy_gate(page.gate, host->clock->now());
    if (!hold) co_return std::unexpected(AppCommandError::Busy);
    PageOpening opening = page.opener(release_page_address(page));
    const auto executor = co_await asio::this_coro::executor;
    rt::Timer bound(executor, host->clock);
    bound.arm_after(kReleasePageWait);
    // The index follows the order of the branches: 0 is the launcher's answer, 1 the elapsed wait.
    auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(opening), rt::branch(bound));
    if (picked.index() == 1) {
        // The launcher hangs: the page is told at once, and the gate stays closed until the launcher returns,
        // so that no second one is started behind it.
        rt::spawn_detached(executor, release_when_answered(std::move(opening), std::move(*hold)));
        co_return std::unexpected(AppCommandError::NotAvailable);
    }
    // Released before the answer is looked at, so a failed opening frees the gate just like a
    // successful one.
    hold->release();
    const auto& answer = std::get<0>(picked);
    if (!answer || !*answer) co_return std::unexpected(AppCommandError::NotAvailable);
    co_return std::expected<void, AppCommandError>{};
}

}  // namespace qm::app::api
