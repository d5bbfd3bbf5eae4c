#!/bin/sh
# Transcribes one meeting recording with whisper-cli and a ggml model from the speech-to-text
# root. A .wav recording is first replaced by a 16 kHz mono AAC .m4a (printed as STT_M4A <path>);
# the transcript is written beside the audio as <name>.txt (printed as STT_OK <path>).
#   sh transcribe-meeting.sh -Audio <file> [-Language <code>]
set -u

audio=""
lang="${TORVANE_STT_LANG:-auto}"
while [ $# -gt 0 ]; do
  case "$1" in
    -Audio|-audio) audio="${2:-}"; shift 2 || shift ;;
    -Language|-language) lang="${2:-}"; shift 2 || shift ;;
    *) echo "transcribe-meeting: unknown argument: $1" >&2; exit 2 ;;
  esac
done
fail() { echo "transcribe-meeting: $*" >&2; exit 1; }
[ -n "$audio" ] || fail "usage: transcribe-meeting.sh -Audio <file>"
[ -f "$audio" ] || fail "no such file: $audio"

root="${ProgramData:-/var/lib}/Torvane/stt"
whisper="$root/bin/whisper-cli"
[ -x "$whisper" ] || fail "whisper-cli missing: $whisper (run install-stt-engine.sh first)"
model="$root/ggml-small.bin"
if [ ! -f "$model" ]; then
  model=""
  for m in "$root"/ggml-*.bin; do
    [ -f "$m" ] && { model="$m"; break; }
  done
fi
[ -n "$model" ] || fail "no ggml model in $root"
ffmpeg="$root/bin/ffmpeg"
[ -x "$ffmpeg" ] || ffmpeg="$(command -v ffmpeg || true)"
[ -n "$ffmpeg" ] || fail "ffmpeg missing ($root/bin/ffmpeg, not on the PATH either)"

case "$audio" in
  *.[wW][aA][vV])
    m4a="${audio%????}.m4a"
    rm -f "$m4a"
    if "$ffmpeg" -y -hide_banner -loglevel error -i "$audio" -ac 1 -ar 16000 -c:a aac -b:a 32k "$m4a" &&
       [ -s "$m4a" ]; then
      rm -f "$audio"
      audio="$m4a"
      echo "STT_M4A $m4a"
    else
      rm -f "$m4a"
      fail "could not convert $audio to m4a"
    fi
    ;;
esac

case "${audio##*/}" in
  *.*) base="${audio%.*}" ;;
  *) base="$audio" ;;
esac
tmp="$(mktemp -d)" || fail "no temporary folder"
trap 'rm -rf "$tmp"' EXIT INT TERM
"$ffmpeg" -y -hide_banner -loglevel error -i "$audio" -ac 1 -ar 16000 -c:a pcm_s16le "$tmp/in.wav" ||
  fail "ffmpeg could not decode $audio"
"$whisper" -m "$model" -f "$tmp/in.wav" -l "$lang" -otxt -of "$tmp/out" >"$tmp/whisper.log" 2>&1 || {
  cat "$tmp/whisper.log" >&2
  fail "whisper-cli failed"
}
[ -f "$tmp/out.txt" ] || fail "whisper-cli wrote no transcript"
cp "$tmp/out.txt" "$base.txt.part" && mv -f "$base.txt.part" "$base.txt" || fail "could not write $base.txt"
echo "STT_OK $base.txt"
