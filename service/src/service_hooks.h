#pragma once
// The steps of the service work that belong to other subsystems. Each is defined next to
// the subsystem it starts; where a device runs without one, stubs/ holds the form that says so.
#include <string>

#include "service/src/service_shared.h"

namespace torvane::service {

void service_backup_state_init();                       // backup engine's process-wide state
int service_install();                                  // --install; the exit status
int service_uninstall();                                // --uninstall; the exit status
void service_start_net_watch(ServiceSharedPtr shared);  // address-change watch threads
void service_start_autostart(ServiceSharedPtr shared);  // autostart thread
void service_spawn_firewall_installer(const std::string& marker);
void service_talk_restore();
void service_talk_stop();
void service_share_restore(ServiceShared& shared);
void service_share_stop(ServiceShared& shared);

}  // namespace torvane::service
