// export_tool PATH: exports diagnostics with an empty ring and a one-line report to PATH; exit status 0 when
// the file was written.
#include "portable/diagnostics/export.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace qm::portable::diagnostics;
    ExportJobInput input{
        argv[1], {{SectionKind::App, "Version: 0.1.0"}}, std::make_shared<DiagnosticsRing>()};
    return export_diagnostics_job(std::move(input)) ? 0 : 1;
}
