#!/bin/sh
# Installs the speech-to-text engine into the machine-wide root: whisper-cli into <root>/bin and
# the model ggml-small.bin into <root>. ffmpeg comes from the system (installed with apt-get when
# missing and run as root). Each download is kept only when its SHA-256 matches the pinned value.
# Settings (environment): TORVANE_STT_WHISPER_URL, TORVANE_STT_WHISPER_SHA256 (a whisper-cli
# program, or a .tar.gz holding one), TORVANE_STT_MODEL_URL, TORVANE_STT_MODEL_SHA256.
# Prints STT_READY when the engine is complete.
set -u

fail() { echo "install-stt-engine: $*" >&2; exit 1; }
root="${ProgramData:-/var/lib}/Torvane/stt"
whisper_url="${TORVANE_STT_WHISPER_URL:-}"
whisper_sha="${TORVANE_STT_WHISPER_SHA256:-}"
model_url="${TORVANE_STT_MODEL_URL:-https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin}"
model_sha="${TORVANE_STT_MODEL_SHA256:-}"

mkdir -p "$root/bin" || fail "cannot create $root/bin (run as an administrator)"
tmp="$(mktemp -d)" || fail "no temporary folder"
trap 'rm -rf "$tmp"' EXIT INT TERM

# fetch <url> <sha256> <file>: the download is kept only when its hash is the pinned one.
fetch() {
  [ -n "$1" ] || fail "no download address set for $3"
  [ -n "$2" ] || fail "no pinned SHA-256 set for $3"
  echo "downloading $1"
  curl -fsSL --retry 3 -o "$tmp/$3" "$1" || fail "download failed: $1"
  got="$(sha256sum "$tmp/$3" | cut -d' ' -f1)"
  [ "$got" = "$2" ] || fail "SHA-256 mismatch for $3: $got (expected $2)"
}

if ! command -v ffmpeg >/dev/null 2>&1 && [ ! -x "$root/bin/ffmpeg" ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ffmpeg >/dev/null || fail "apt-get could not install ffmpeg"
  else
    fail "ffmpeg is missing: install the ffmpeg package (sudo apt-get install ffmpeg)"
  fi
fi

if [ ! -x "$root/bin/whisper-cli" ]; then
  fetch "$whisper_url" "$whisper_sha" whisper-download
  case "$whisper_url" in
    *.tar.gz|*.tgz)
      mkdir "$tmp/w" && tar -xzf "$tmp/whisper-download" -C "$tmp/w" || fail "cannot unpack whisper-cli"
      found="$(find "$tmp/w" -type f -name whisper-cli | head -n 1)"
      [ -n "$found" ] || fail "the archive holds no whisper-cli"
      cp "$found" "$tmp/whisper-cli" ;;
    *) mv "$tmp/whisper-download" "$tmp/whisper-cli" ;;
  esac
  chmod 755 "$tmp/whisper-cli" && mv -f "$tmp/whisper-cli" "$root/bin/whisper-cli" || fail "cannot install whisper-cli"
fi

if [ ! -f "$root/ggml-small.bin" ]; then
  fetch "$model_url" "$model_sha" ggml-small.bin
  mv -f "$tmp/ggml-small.bin" "$root/ggml-small.bin" || fail "cannot install the model"
fi

[ -x "$root/bin/whisper-cli" ] && [ -f "$root/ggml-small.bin" ] || fail "the engine is incomplete"
echo "STT_READY"
