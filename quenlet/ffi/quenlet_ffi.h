#pragma once
// The native core library the app loads by name (libquenlet.so). Every export takes one
// NUL-terminated UTF-8 JSON text and returns one newly allocated JSON text, which the caller
// hands back to qo_free_string.
//
// Settings read from the environment: TORVANE_COORD_URL (the coordination server's origin)
// and TORVANE_COORD_CA (a CA file to trust for it; the system store otherwise).
extern "C" {
char* qo_register_device(const char* json);
char* qo_resolve_identity(const char* json);
char* qo_submit_user_key_add(const char* json);
char* qo_oidc_login(const char* json);
char* qo_sign_relay_serving(const char* json);
char* qo_identity_export(const char* json);
char* qo_identity_import(const char* json);
char* qo_open_browser(const char* json);
void qo_free_string(char* text);
}
