#pragma once
// The steps of the service work that belong to other subsystems, each defined next to the
// subsystem it starts.
#include <memory>
#include <string>

#include "common/owned_thread.h"
#include "service/src/service_shared.h"

namespace torvane::service {

class NetWatch;

void service_backup_state_init(ServiceShared& shared);                       // the run's backup engine and its worker
int service_install();                                                       // --install; the exit status
int service_uninstall();                                                     // --uninstall; the exit status
std::unique_ptr<NetWatch> service_start_net_watch(ServiceSharedPtr shared);  // address-change watch threads
OwnedThread service_start_autostart(ServiceSharedPtr shared);                // autostart thread
OwnedThread service_spawn_firewall_installer(const std::string& marker);
void service_talk_restore();
void service_talk_stop();
void service_share_restore(ServiceShared& shared);
void service_share_stop(ServiceShared& shared);

}  // namespace torvane::service
