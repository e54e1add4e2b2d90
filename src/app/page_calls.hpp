#pragma once
// How the program answers its page's calls, shared by the program and the tests' harness that runs it with
// a page of their own: on the main loop, in the order the page made its calls. The shell has admitted the
// caller and the command handler checks it again. The start-up call and the engine commands share the
// shell runtime's serial lane, so they are answered in that order; each application command is a task of
// its own. Engine commands go to the engine slot, which answers "busy" until the engine runs. A call the
// handler refuses, or one the lane no longer takes, is rejected with "internal".

#include <memory>

#include "app/api/dispatcher.hpp"
#include "app/instance_shared.hpp"
#include "app/setup.hpp"
#include "app/shell/web_shell.hpp"
#include "app/shell_runtime.hpp"

namespace qm::app {

void answer_page_call(shell::Invocation call, const std::shared_ptr<AppState>& state, ShellRuntime& shell_rt,
                      const std::shared_ptr<api::ApiHost>& host, const std::shared_ptr<InstanceShared>& shared);

}  // namespace qm::app
