#pragma once
// Set-building steps over per-peer address records, used when a new peer list is applied.
// A record has `my_source_ipv4` (optional IPv4), `ipv4` and `ipv6`. The steps only insert:
// running one over a leading list, the peers' lists and a trailing list in turn is the same
// as running it over their concatenation. Records are walked in place, never copied.

namespace torvane::quenlet {

// Inserts the optional IPv4 address of every record that has one.
template <class Records, class Set>
void extend_peer_addr_set(const Records& records, Set& out) {
  for (const auto& r : records)
    if (r.my_source_ipv4) out.insert(*r.my_source_ipv4);
}

// Inserts the IPv4 address of every record.
template <class Records, class Set>
void extend_peer_ipv4_set(const Records& records, Set& out) {
  for (const auto& r : records) out.insert(r.ipv4);
}

// For every record without the optional address, inserts its IPv4 address unless `exclude`
// holds it.
template <class Records, class Set>
void retain_known_ipv4(const Records& records, const Set& exclude, Set& out) {
  for (const auto& r : records)
    if (!r.my_source_ipv4 && !exclude.count(r.ipv4)) out.insert(r.ipv4);
}

// Inserts the IPv6 address of every record.
template <class Records, class Set>
void extend_peer_ipv6_set(const Records& records, Set& out) {
  for (const auto& r : records) out.insert(r.ipv6);
}

}  // namespace torvane::quenlet
