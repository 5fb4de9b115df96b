# Sourced by scripts/run once the relay is up: the desk and client windows.
# Uses root, build, keys, run, pids, user, address, stay, keep and given.
# The desk shares a private X server of its own; the client shows it.

bundle="$build/qml_velmora/Velmora.app"
[ -x "$bundle/Contents/MacOS/velmora" ] || { echo "run: no velmora in $build" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  mkfifo "$run/xvfb.display"
  Xvfb -displayfd 9 -noreset -screen 0 1280x800x24 -nolisten tcp 9>"$run/xvfb.display" 2>"$run/xvfb.err" &
  pids+=($!)
  read -r number <"$run/xvfb.display"
  export DISPLAY=":$number"
  # Mesa's software GL on a server without a GPU.
  export LIBGL_ALWAYS_SOFTWARE=1
fi

# Each side gets its own copy of the bundle (the program keeps its log and
# generated dialogs beside itself) with the installation's session-channel
# material, and a private home for its stores.
side_setup() {
  local side=$1
  mkdir -p "$run/$side/home"
  cp -al "$bundle" "$run/$side/Velmora.app" 2>/dev/null || cp -r "$bundle" "$run/$side/Velmora.app"
  rm -rf "$run/$side/Velmora.app/Contents/Resources/session_keys"
  cp -r "$keys" "$run/$side/Velmora.app/Contents/Resources/session_keys"
}
# window SIDE DISPLAY ARGS...: a velmora of its own on that display.
window() {
  local side=$1 display=$2; shift 2
  side_setup "$side"
  DISPLAY="$display" HOME="$run/$side/home" XDG_DATA_HOME="$run/$side/home/data" \
    XDG_CONFIG_HOME="$run/$side/home/config" QT_QPA_PLATFORM=xcb \
    "$run/$side/Velmora.app/Contents/MacOS/velmora" "$@" >"$run/$side.err" 2>&1 &
  pids+=($!)
}
trace() { echo "$run/$1/Velmora.app/Contents/MacOS/trace.out"; }
# Waits for what side's page logged to match pattern; fails when side ends first.
await_page() {
  local side=$1 pattern=$2 pid=$3
  for _ in $(seq 1200); do
    grep -aq -- " qml: $pattern" "$(trace "$side")" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -aq -- " qml: $pattern" "$(trace "$side")" 2>/dev/null && return 0
  echo "$side: no '$pattern'; its page said:" >&2
  grep -a " qml: " "$(trace "$side")" >&2 || cat "$run/$side.err" >&2
  exit 1
}
# named_window DISPLAY PID TITLE: the shown window of that title of a process.
named_window() {
  local display=$1 pid=$2 title=$3
  for _ in $(seq 600); do
    id=$(DISPLAY="$display" xdotool search --all --onlyvisible --pid "$pid" --name "^$title\$" 2>/dev/null |
      head -1 || true)
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  echo "run: no window '$title' of $pid" >&2
  exit 1
}

# The desk's screen: a private X server with a plaid of sharp edges on it,
# where the desk's own windows show too.
mkfifo "$run/desk-xvfb.display"
Xvfb -displayfd 9 -noreset -screen 0 1024x768x24 -nolisten tcp 9>"$run/desk-xvfb.display" 2>"$run/desk-xvfb.err" &
pids+=($!)
read -r number <"$run/desk-xvfb.display"
desk_display=":$number"
xsetroot -display "$desk_display" -mod 5 3 -fg '#c81e3c' -bg '#1e64b4'
export LIBGL_ALWAYS_SOFTWARE=${LIBGL_ALWAYS_SOFTWARE:-1}

# The desk's login travels in an argument file only it can read.
(umask 077; printf -- '--username %s --password %s\n' "$user" "$(cat "$run/desk-password")" >"$run/desk.cmd")
window desk "$desk_display" --cmd "$run/desk.cmd" --proxy-address "$address"
desk_pid=${pids[-1]}
await_page desk 'code ' "$desk_pid"
code=$(grep -a ' qml: code ' "$(trace desk)" | head -1 | sed 's/.* qml: code //')
echo "desk: code $code"

if [ "$given" = 1 ]; then
  window client "$DISPLAY" --connect "$code" --proxy-address "$address"
  client_pid=${pids[-1]}
else
  window client "$DISPLAY" --gui-type join_session --proxy-address "$address"
  client_pid=${pids[-1]}
  page=$(named_window "$DISPLAY" "$client_pid" Velmora)
  await_page client 'server ' "$client_pid"
  xdotool windowfocus --sync "$page" type --delay 20 "$code"
  xdotool windowfocus --sync "$page" key Return
fi
await_page client 'ss\.1_c \(connected\|continue\)' "$client_pid"
echo "client: ss.1_c connected"
await_page client 'ss\.1_c continue' "$client_pid"
await_page desk 'ss\.1_d continue' "$desk_pid"
echo "desk and client windows met by code $code through the relay at $address (DISPLAY $DISPLAY)"

# The client's session opens the desk's screen in a window of its own, whose
# button asks to view with control; the desk's user (this script) allows it
# in the consent window on the desk's screen.
screen=$(named_window "$DISPLAY" "$client_pid" "Velmora screen")
xdotool mousemove --sync --window "$screen" 240 160 click 1
await_page desk 'consent asked' "$desk_pid"
consent=$(named_window "$desk_display" "$desk_pid" "Velmora consent")
DISPLAY="$desk_display" xdotool mousemove --sync --window "$consent" 76 134 click 1
await_page client 'screen ' "$client_pid"
# The view catches up with the desk's screen (the consent window gone) within
# a few frames; its picture beside the desk's, pixels off by more than the
# view's high colour rounds.
view="$build/client-view.png"
for _ in $(seq 40); do
  import -display "$DISPLAY" -window "$screen" "$view"
  DISPLAY="$desk_display" import -window root "$run/desk.png"
  off=$(compare -metric AE -fuzz 4% "$view" "$run/desk.png" null: 2>&1 || true)
  [ "$off" = 0 ] && break
  sleep 0.5
done
echo "screen: the client's view of the desk's $desk_display differs from it in $off pixels; written to $view"

if [ "$stay" = 1 ]; then
  echo "connected; Ctrl-C ends both"
  wait "$desk_pid" "$client_pid" || true
else
  kill -TERM "$client_pid" "$desk_pid"
  # The program ends itself with SIGKILL once its shut-down is done.
  { wait "$client_pid"; } 2>/dev/null || true
  { wait "$desk_pid"; } 2>/dev/null || true
fi
if [ "$keep" = 1 ]; then
  echo "relay left running (pid $relay_pid, admin socket $run/relay-admin.sock); run folder $run"
  pids=("${pids[@]:1}")
  disown "$relay_pid"
fi
