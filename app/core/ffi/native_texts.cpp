/*
 * Builds the JSON requests for the native core library and turns its JSON replies into plain
 * structs. Each reader goes through parse(), which accepts just a JSON object, and then picks
 * fields by key. A refusal by the library is not an exception here but a reply with ok false,
 * which the caller has to check. Registration gets extra checks on its virtual id, because that
 * number names the device.
 */
#include "app/core/ffi/native_texts.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "app/core/app_error.h"
#include "app/core/json_read.h"

namespace torvane::app {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

json parse(const QString& text) {
  const std::string s = text.toStdString();
  // With exceptions turned off, bad JSON comes back as a discarded value, so bad syntax and a
  // non-object end in the same ReplyFormatError.
  json j = json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw ReplyFormatError(QStringLiteral("native reply is not a JSON object"));
  return j;
}

QString dump(const ordered_json& j) { return QString::fromStdString(j.dump()); }

}  // namespace

QString registerDeviceRequest(const RegisterDeviceArgs& a) {
  static const QRegularExpression endpoint(
      QStringLiteral("^(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3})\\.(\\d{1,3}):(\\d{1,5})$"));
  ordered_json j = ordered_json::object();
  j["identity_key_path"] = a.identityKeyPath.toStdString();
  j["account_id"] = a.accountId;
  j["owner_ref"] = a.ownerRef;
  ordered_json cands = ordered_json::array();
  for (const QString& c : a.candidates) {
    auto m = endpoint.match(c);
    if (!m.hasMatch()) continue;
    ordered_json e = ordered_json::object();
    e["addr_type"] = 0;
    e["port"] = m.captured(5).toInt();
    e["addr"] = {m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt()};
    cands.push_back(std::move(e));
  }
  j["candidates"] = std::move(cands);
  j["reachability_grade"] = a.reachabilityGrade;
  j["relay_role"] = a.relayRole ? 1 : 0;
  j["wg_public_key_hex"] = a.wgPublicKeyHex.toStdString();
  // Without a value the key is absent, not null.
  if (a.updateVirtualId) j["update_virtual_id"] = *a.updateVirtualId;
  return dump(j);
}

RegisterDeviceReply readRegisterDeviceReply(const QString& text) {
  const json j = parse(text);
  RegisterDeviceReply r;
  r.ok = jr::isTrue(j, "ok");
  r.status = jr::textOr(j, "status");
  r.accountId = jr::numberOr(j, "account_id", 0);
  r.error = jr::textOr(j, "error");
  const json* vid = jr::find(j, "virtual_id");
  if (vid && !vid->is_number_integer()) jr::typeError("virtual_id", "an integer");
  // The parser stores non-negative integers as unsigned and negative ones as signed. The cast
  // turns -1 into 18446744073709551615, which the range check below refuses when the reply is ok.
  if (vid) r.virtualId = vid->is_number_unsigned() ? vid->get<uint64_t>() : static_cast<uint64_t>(vid->get<int64_t>());
  // A failed reply may come without an id; it then keeps 0 and is returned with its status and
  // error.
  if (r.ok) {
    // The service keeps a device's virtual id in 32 bits: a wider one would name another device.
    if (r.virtualId == 0) throw AppError(QStringLiteral("registration returned no virtual id"));
    // vid is not null here: a missing id leaves 0, which has already thrown, so the message can
    // dump it.
    if (r.virtualId > 0xFFFFFFFFull || (vid && vid->is_number_integer() && !vid->is_number_unsigned()))
      throw AppError(QStringLiteral("registration returned virtual id %1, which does not fit 32 bits")
                         .arg(QString::fromStdString(vid->dump())));
  }
  return r;
}

QString signRelayServingRequest(const QString& identityKeyPath, int64_t accountId, uint64_t virtualId,
                                const QString& certFp, int64_t externalPort) {
  ordered_json j = ordered_json::object();
  j["identity_key_path"] = identityKeyPath.toStdString();
  j["account_id"] = accountId;
  j["virtual_id"] = virtualId;
  j["cert_fp"] = certFp.toStdString();
  j["external_port"] = externalPort;
  return dump(j);
}

RelayServingSignature readRelayServingSignature(const QString& text) {
  const json j = parse(text);
  // The values fill the struct by position, so their order must follow the fields of
  // RelayServingSignature.
  return {jr::isTrue(j, "ok"), jr::textOr(j, "identity_public_key"), jr::intOr(j, "counter", 0),
          jr::textOr(j, "signature")};
}

QString oidcLoginRequest(const QString& loginBase, const QString& provider) {
  ordered_json j = ordered_json::object();
  j["login_base"] = loginBase.toStdString();
  j["provider"] = provider.toStdString();
  return dump(j);
}

OidcLoginReply readOidcLoginReply(const QString& text) {
  const json j = parse(text);
  OidcLoginReply r;
  r.ok = jr::isTrue(j, "ok");
  r.error = jr::textOr(j, "error");
  r.accountId = jr::numberOr(j, "account_id", 0);
  r.userId = jr::numberOr(j, "user_id", 0);
  r.email = jr::optText(j, "email");
  return r;
}

QString openBrowserRequest(const QString& url) {
  ordered_json j = ordered_json::object();
  j["url"] = url.toStdString();
  return dump(j);
}

OpenBrowserReply readOpenBrowserReply(const QString& text) {
  const json j = parse(text);
  return {jr::isTrue(j, "ok"), jr::texts(j, "attempts"), jr::optText(j, "error")};
}

}  // namespace torvane::app
