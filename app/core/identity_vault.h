#pragma once
// Keeps each account's registration cache and device identity key apart, under
// identities/<account id> in the support folder, so switching back re-uses that identity.
#include <QString>
#include <cstdint>

namespace torvane::app {

inline constexpr const char* kRegistrationFile = "qo_registration.json";
inline constexpr const char* kIdentityKeyFile = "qo_identity_key.bin";

class IdentityVault {
 public:
  explicit IdentityVault(QString supportDir) : dir_(std::move(supportDir)) {}
  QString folderOf(int64_t accountId) const;
  bool hasArchive(int64_t accountId) const;
  // Copies the current files into the account's folder; nothing without an identity key.
  // Throws AppError when a folder or a copy cannot be made.
  void archive(int64_t accountId) const;
  // Copies the account's files back; false when it has no archived key.
  bool restore(int64_t accountId) const;

 private:
  QString dir_;
};

}  // namespace torvane::app
