#!/usr/bin/env python3
"""A fake AI command-line engine for tests and demos.

It speaks the output format of the engine it is named after (claude, codex, codex app-server,
agy, gemini; anything else prints plain text), or FAKE_ENGINE_FORMAT (claude, codex,
app_server, antigravity, plain). It reads the prompt from standard input, records what it was
started with, then replays its lines.

Environment:
  FAKE_ENGINE_RECORD  file to write {argv, env, cwd, stdin, pid, pgid, children} to (JSON)
  FAKE_ENGINE_SCRIPT  file of lines to print verbatim instead of the built-in stream; a line
                      "@sleep <ms>" pauses, "@stderr <text>" writes to standard error,
                      "@raw <hex>" writes bytes as they are, "@exit <code>" ends at once,
                      "@run <command>" runs the command with /bin/sh in the working folder as the
                      engine's shell tool does (waits for it, output captured, not printed)
  FAKE_ENGINE_MODE    comma-separated: fail (exit 3 with an error text), hang (never end),
                      fork (start two children that sleep in the same process group),
                      malformed (print broken and wrongly typed lines first),
                      nostdin (do not read standard input)
  FAKE_ENGINE_EXIT    exit code of a run that does not fail (default 0)
  FAKE_ENGINE_HOOK_LOG  file to append one JSON line per hooked tool call to ({tool, input,
                      allowed, reason, ms: the hooks' time})
  FAKE_ENGINE_RUN_TOOLS  when set, an allowed Bash call runs its command with /bin/sh

As claude with "--settings <file>", it runs the file's PreToolUse hook commands before each tool
call of its stream (a matcher "*" or "" takes every tool, else the name must match it whole) with
the payload on standard input, and obeys an exit code 2 or a deny body. Like the real engine it
also reads the working folder's ".claude/settings.json" (source "project") and
".claude/settings.local.json" (source "local") unless "--setting-sources" leaves them out: their
PreToolUse hooks join the others and their UserPromptSubmit hook commands run before each turn.
With FAKE_ENGINE_RUN_TOOLS an allowed Write call writes its "content" to its "file_path".

Resident forms (claude or agy with "--input-format stream-json", codex app-server): standard
input stays open and every user line (or turn/start request) is one turn. The record then also
holds "turns" (the prompt of each turn), "lines" (every input line) and, for the app-server,
"requests" (every request) and "answers" (the app's answers to server requests).
  FAKE_ENGINE_TURNS       file of turn blocks ended by "@end" lines, replayed one per turn like
                          FAKE_ENGINE_SCRIPT (a block's "@exit" dies mid-turn); past the last
                          block, the built-in stream
  FAKE_ENGINE_SET_MODEL   ok (default), refuse or ignore: the answer to a set_model request
  FAKE_ENGINE_SERVER_REQUEST  app-server: a server request of that method sent before each
                          turn's stream; the turn waits for its answer
  FAKE_ENGINE_MODE        also: dieinit (app-server exits 5 on initialize)
"""
import json
import os
import re
import signal
import subprocess
import sys
import time


def fmt_of(argv):
    forced = os.environ.get("FAKE_ENGINE_FORMAT")
    if forced:
        return forced
    name = os.path.basename(argv[0])
    if name.startswith("claude"):
        return "claude"
    if name.startswith("codex"):
        return "app_server" if "app-server" in argv[1:] else "codex"
    if name.startswith("agy"):
        return "antigravity"
    return "plain"


HOOKS = []


PROMPT_HOOKS = []


def hooks_of(path, event):
    try:
        with open(path, encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError):
        return []
    out = []
    for entry in ((settings.get("hooks") or {}) if isinstance(settings, dict) else {}).get(event) or []:
        for h in entry.get("hooks") or []:
            if h.get("type") == "command":
                out.append((entry.get("matcher") or "", h["command"]))
    return out


def folder_settings(argv):
    """The working folder's settings files the engine reads under its setting sources."""
    sources = ["user", "project", "local"]
    if "--setting-sources" in argv[:-1]:
        sources = [x.strip() for x in argv[argv.index("--setting-sources") + 1].split(",")]
    out = []
    if "project" in sources:
        out.append(os.path.join(os.getcwd(), ".claude", "settings.json"))
    if "local" in sources:
        out.append(os.path.join(os.getcwd(), ".claude", "settings.local.json"))
    return out


def load_hooks(argv):
    out = []
    if "--settings" in argv[:-1]:
        out.extend(hooks_of(argv[argv.index("--settings") + 1], "PreToolUse"))
    for path in folder_settings(argv):
        out.extend(hooks_of(path, "PreToolUse"))
        PROMPT_HOOKS.extend(command for _, command in hooks_of(path, "UserPromptSubmit"))
    return out


def prompt_hooks(prompt):
    payload = json.dumps({"session_id": "fake-session", "hook_event_name": "UserPromptSubmit", "prompt": prompt,
                          "cwd": os.getcwd()}).encode()
    for command in PROMPT_HOOKS:
        subprocess.run(["/bin/sh", "-c", command], input=payload, capture_output=True)


def hook_verdict(tool, tool_input):
    payload = json.dumps({"session_id": "fake-session", "hook_event_name": "PreToolUse", "tool_name": tool,
                          "tool_input": tool_input, "cwd": os.getcwd()}, ensure_ascii=False).encode()
    for matcher, command in HOOKS:
        if matcher not in ("", "*") and re.fullmatch(matcher, tool) is None:
            continue
        p = subprocess.run(["/bin/sh", "-c", command], input=payload, capture_output=True)
        if p.returncode == 2:
            return False, p.stderr.decode("utf-8", "replace").strip()
        if p.returncode == 0:
            try:
                body = json.loads(p.stdout.decode("utf-8") or "{}")
            except ValueError:
                body = {}
            out = (body.get("hookSpecificOutput") or {}) if isinstance(body, dict) else {}
            if out.get("permissionDecision") == "deny":
                return False, out.get("permissionDecisionReason", "")
    return True, ""


def run_tools(obj):
    """The hooked tool calls of one assistant line, each answered by a tool result line."""
    if not HOOKS or not isinstance(obj, dict) or obj.get("type") != "assistant":
        return
    for i, item in enumerate((obj.get("message") or {}).get("content") or []):
        if not isinstance(item, dict) or item.get("type") != "tool_use":
            continue
        tool, tool_input = item.get("name", ""), item.get("input") or {}
        started = time.monotonic()
        allowed, reason = hook_verdict(tool, tool_input)
        ms = (time.monotonic() - started) * 1000.0
        output = reason
        if allowed and tool == "Bash" and os.environ.get("FAKE_ENGINE_RUN_TOOLS"):
            output = subprocess.run(["/bin/sh", "-c", tool_input.get("command", "")], capture_output=True).stdout.decode(
                "utf-8", "replace")
        if allowed and tool == "Write" and os.environ.get("FAKE_ENGINE_RUN_TOOLS"):
            target = os.path.join(os.getcwd(), tool_input.get("file_path", ""))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="utf-8") as f:
                f.write(tool_input.get("content", ""))
        log = os.environ.get("FAKE_ENGINE_HOOK_LOG")
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"tool": tool, "input": tool_input, "allowed": allowed, "reason": reason, "ms": ms},
                                   ensure_ascii=False) + "\n")
        emit({"type": "user", "message": {"content": [{"type": "tool_result", "tool_use_id": item.get("id", str(i)),
                                                       "is_error": not allowed, "content": output}]}})


def emit(obj):
    out = sys.stdout.buffer
    out.write((obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)).encode() + b"\n")
    out.flush()


def stream(fmt, prompt):
    first = prompt.strip().splitlines()[0] if prompt.strip() else ""
    reply = "echo: " + first
    if fmt == "claude":
        emit({"type": "system", "subtype": "init", "session_id": "fake-session"})
        emit({"type": "stream_event", "event": {"type": "content_block_start",
                                                "content_block": {"type": "text"}}})
        half = len(reply) // 2
        for piece in (reply[:half], reply[half:]):
            emit({"type": "stream_event", "event": {"type": "content_block_delta",
                                                    "delta": {"type": "text_delta", "text": piece}}})
        turn = {"type": "assistant", "message": {"model": "claude-sonnet-fake", "content": [
            {"type": "tool_use", "name": "Bash", "input": {"command": "ls -la"}},
            {"type": "text", "text": reply}]}}
        emit(turn)
        run_tools(turn)
        emit({"type": "result", "result": reply,
              "usage": {"input_tokens": 12, "cache_read_input_tokens": 3}})
    elif fmt == "codex":
        emit({"type": "thread.started", "thread_id": "fake-thread"})
        emit({"type": "item.started", "item": {"id": "c1", "type": "command_execution",
                                               "command": "ls -la"}})
        emit({"type": "item.completed", "item": {"id": "c1", "type": "command_execution",
                                                 "command": "ls -la"}})
        emit({"type": "item.completed", "item": {"id": "m1", "type": "agent_message",
                                                 "text": reply}})
    elif fmt == "app_server":
        emit({"method": "item/started", "params": {"item": {"id": "c1", "type": "commandExecution",
                                                            "command": "ls -la"}}})
        emit({"method": "item/completed", "params": {"item": {"id": "m1", "type": "agentMessage",
                                                              "text": reply}}})
        emit({"method": "thread/tokenUsage/updated",
              "params": {"tokenUsage": {"last": {"inputTokens": 12, "cachedInputTokens": 3}}}})
        emit({"method": "turn/completed", "params": {"turn": {}}})
    elif fmt == "antigravity":
        emit({"event": "init", "conversation_id": "fake-conv", "init": {"model": "gemini-fake"}})
        emit({"event": "step_update", "step_update": {"step_type": "tool", "step_index": 0,
              "tool_name": "run_command", "tool_info": {"parameters": {"CommandLine": "ls -la"}}}})
        emit({"event": "step_update", "step_update": {"step_type": "text", "text_delta": reply}})
        emit({"event": "result", "result": {"response": reply, "conversation_id": "fake-conv",
                                            "usage": {"input_tokens": 12, "cache_read_tokens": 3}}})
    else:
        emit(reply)
        emit("")
        emit("done")


MALFORMED = [
    "not json at all",
    "{\"type\": \"assistant\", \"message\": ",
    "[1, 2, 3]",
    "{\"type\": \"assistant\", \"message\": \"a text, not an object\"}",
    "{\"type\": \"assistant\", \"message\": {\"content\": [{\"type\": \"tool_use\", \"name\": \"Read\", \"input\": 7}]}}",
    "{\"type\": \"result\", \"result\": \"x\", \"usage\": {\"input_tokens\": \"many\"}}",
    "{\"method\": \"thread/tokenUsage/updated\", \"params\": {\"tokenUsage\": {\"last\": {\"inputTokens\": [1]}}}}",
    "{\"event\": \"step_update\", \"step_update\": {\"step_type\": \"tool\", \"step_index\": \"first\", \"tool_info\": 5}}",
]


def replay(path):
    with open(path, encoding="utf-8") as f:
        replay_lines(f.read().split("\n"))


def replay_lines(lines):
    if True:
        for raw in lines:
            if raw.startswith("@sleep "):
                time.sleep(int(raw[7:]) / 1000.0)
            elif raw.startswith("@stderr "):
                sys.stderr.write(raw[8:] + "\n")
                sys.stderr.flush()
            elif raw.startswith("@raw "):
                sys.stdout.buffer.write(bytes.fromhex(raw[5:]))
                sys.stdout.buffer.flush()
            elif raw.startswith("@exit "):
                sys.exit(int(raw[6:]))
            elif raw.startswith("@run "):
                subprocess.run(["/bin/sh", "-c", raw[5:]], stdin=subprocess.DEVNULL, capture_output=True)
            else:
                emit(raw)
                if HOOKS and raw.startswith("{"):
                    try:
                        run_tools(json.loads(raw))
                    except ValueError:
                        pass


class Resident:
    """What a resident run has seen so far, written to the record after every change."""

    def __init__(self, base):
        self.rec = dict(base, turns=[], lines=[], requests=[], answers=[])
        self.blocks = []
        path = os.environ.get("FAKE_ENGINE_TURNS")
        if path:
            with open(path, encoding="utf-8") as f:
                block = []
                for raw in f.read().split("\n"):
                    if raw == "@end":
                        self.blocks.append(block)
                        block = []
                    elif raw:
                        block.append(raw)

    def save(self):
        path = os.environ.get("FAKE_ENGINE_RECORD")
        if path:
            tmp = "%s.%d.tmp" % (path, os.getpid())  # resident engines of one test share the record
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(self.rec, f)
            os.replace(tmp, path)

    def turn(self, fmt, prompt):
        prompt_hooks(prompt)
        self.rec["turns"].append(prompt)
        self.rec["stdin"] = prompt
        self.save()
        if self.blocks:
            replay_lines(self.blocks.pop(0))
        elif os.environ.get("FAKE_ENGINE_SCRIPT"):
            replay(os.environ["FAKE_ENGINE_SCRIPT"])
        else:
            stream(fmt, prompt)
        modes = set(filter(None, os.environ.get("FAKE_ENGINE_MODE", "").split(",")))
        if "hang" in modes:
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            while True:
                time.sleep(3600)
        if "fail" in modes:
            sys.stderr.write("fake engine failed on purpose\n")
            sys.stderr.flush()
            sys.exit(3)


def stream_json(fmt, state):
    """claude/agy reading stream-json: one turn per user line, set_model control requests."""
    answer = os.environ.get("FAKE_ENGINE_SET_MODEL", "ok")
    for raw in sys.stdin:
        state.rec["lines"].append(raw.rstrip("\n"))
        state.save()
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(msg, dict):
            continue
        if msg.get("type") == "control_request":
            req = msg.get("request") or {}
            if req.get("subtype") == "set_model" and answer != "ignore":
                emit({"type": "control_response", "response": {
                    "request_id": msg.get("request_id"),
                    "subtype": "success" if answer == "ok" else "error", "error": "no such model"}})
            continue
        if msg.get("type") == "user" or msg.get("event") == "user":
            content = (msg.get("message") or {}).get("content")
            state.turn(fmt, content if isinstance(content, str) else json.dumps(content))


def app_server(modes, state):
    """JSON-RPC over standard input: answers requests, streams a turn for turn/start."""
    asked = os.environ.get("FAKE_ENGINE_SERVER_REQUEST")
    for raw in sys.stdin:
        state.rec["lines"].append(raw.rstrip("\n"))
        try:
            msg = json.loads(raw)
        except ValueError:
            continue
        if not isinstance(msg, dict) or "id" not in msg:
            state.save()
            continue
        if "method" not in msg:
            state.rec["answers"].append(msg)
            state.save()
            continue
        state.rec["requests"].append(msg)
        state.save()
        method = msg.get("method")
        if method == "initialize" and "dieinit" in modes:
            sys.stderr.write("cannot initialize\n")
            sys.exit(5)
        if method == "thread/start":
            emit({"id": msg["id"], "result": {"thread": {"id": "fake-thread"}}})
        elif method == "turn/start":
            emit({"id": msg["id"], "result": {"turn": {"id": "t1"}}})
            if asked:
                emit({"id": 900 + len(state.rec["turns"]), "method": asked, "params": {"permissions": {"net": True}}})
                for line in sys.stdin:
                    state.rec["lines"].append(line.rstrip("\n"))
                    try:
                        reply = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(reply, dict) and "method" not in reply:
                        state.rec["answers"].append(reply)
                        break
            items = (msg.get("params") or {}).get("input") or []
            text = " ".join(i.get("text", "") for i in items if isinstance(i, dict))
            state.turn("app_server", text)
        else:
            emit({"id": msg["id"], "result": {}})


def main():
    argv = sys.argv
    fmt = fmt_of(argv)
    if fmt == "claude":
        HOOKS.extend(load_hooks(argv))
    modes = set(filter(None, os.environ.get("FAKE_ENGINE_MODE", "").split(",")))
    resident = fmt in ("claude", "antigravity") and "stream-json" in argv[argv.index("--input-format") + 1:][:1] \
        if "--input-format" in argv else False
    interactive = resident or (fmt == "app_server" and (
        not os.environ.get("FAKE_ENGINE_SCRIPT") or os.environ.get("FAKE_ENGINE_TURNS")))
    prompt = ""
    if "nostdin" not in modes and not interactive:
        prompt = sys.stdin.buffer.read().decode("utf-8", "replace")
    children = []
    if "fork" in modes:
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                while True:
                    time.sleep(3600)
            children.append(pid)
    record = os.environ.get("FAKE_ENGINE_RECORD")
    if record:
        tmp = "%s.%d.tmp" % (record, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "stdin": prompt,
                       "pid": os.getpid(), "pgid": os.getpgid(0), "children": children}, f)
        os.replace(tmp, record)
    if "malformed" in modes:
        for line in MALFORMED:
            emit(line)
        sys.stdout.buffer.write(b"\xff\xfe broken utf-8 \xc3\n")
        sys.stdout.buffer.flush()
    script = os.environ.get("FAKE_ENGINE_SCRIPT")
    if not interactive:
        prompt_hooks(prompt)
    if interactive:
        state = Resident({"argv": argv, "env": dict(os.environ), "cwd": os.getcwd(), "stdin": "",
                          "pid": os.getpid(), "pgid": os.getpgid(0), "children": children})
        state.save()
        if resident:
            stream_json(fmt, state)
        else:
            app_server(modes, state)
    elif script:
        replay(script)
    else:
        stream(fmt, prompt)
    if "hang" in modes:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            time.sleep(3600)
    if "fail" in modes:
        sys.stderr.write("fake engine failed on purpose\n")
        sys.stderr.flush()
        sys.exit(3)
    sys.exit(int(os.environ.get("FAKE_ENGINE_EXIT", "0")))


if __name__ == "__main__":
    main()
