# Sourced by scripts/run once the relay is up: the desk and client windows.
# Uses root, build, keys, run, pids, user, address, stay, keep and given,
# and private_keychain.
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
  private_keychain "$run/$side/home"
  # Links fail across file systems (a /tmp of its own) after making part of
  # the tree, which a copy must not land inside.
  cp -al "$bundle" "$run/$side/Velmora.app" 2>/dev/null ||
    { rm -rf "$run/$side/Velmora.app" && cp -r "$bundle" "$run/$side/Velmora.app"; }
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
# What side's page shows in its status lines now, as a person reads it.
page_says() {
  grep -a " qml: status: " "$(trace "$1")" | tail -1 | sed 's/.* qml: status: //; s# / # #'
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

# The desk's screen: a private X server, where the desk's own windows show
# too, with a picture no shifted or stale view matches by luck: a gradient
# that differs everywhere, under text of this run's own.
mkfifo "$run/desk-xvfb.display"
Xvfb -displayfd 9 -noreset -screen 0 1024x768x24 -nolisten tcp 9>"$run/desk-xvfb.display" 2>"$run/desk-xvfb.err" &
pids+=($!)
read -r number <"$run/desk-xvfb.display"
desk_display=":$number"
token=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
text=(-font DejaVu-Sans -fill white -stroke black -strokewidth 1 -pointsize 22)
for row in 1 2 3 4 5 6 7; do
  text+=(-annotate "+$((row * 37))+$((row * 100))" "Velmora desk $desk_display, run $token, line $row")
done
convert -size 1024x768 xc: -channel R -fx 'i/w' -channel G -fx 'j/h' -channel B -fx '1-(i+j)/(w+h)' +channel \
  "${text[@]}" -depth 8 "PNG24:$run/desk-picture.png"
# display answers 1 even when the background is set.
DISPLAY="$desk_display" display -window root "$run/desk-picture.png" || true
export LIBGL_ALWAYS_SOFTWARE=${LIBGL_ALWAYS_SOFTWARE:-1}

# The desk's login travels in an argument file only it can read.
(umask 077; printf -- '--username %s --password %s\n' "$user" "$(cat "$run/desk-password")" >"$run/desk.cmd")
window desk "$desk_display" --cmd "$run/desk.cmd" --proxy-address "$address"
desk_pid=${pids[-1]}
await_page desk 'code ' "$desk_pid"
code=$(grep -a ' qml: code ' "$(trace desk)" | head -1 | sed 's/.* qml: code //')
spaced=$(sed 's/\(...\)/\1 /g; s/ $//' <<<"$code")
await_page desk 'status: .*'"$address" "$desk_pid"
echo "desk: its window shows the session code $spaced in large type with a Copy button, and says \"$(page_says desk)\""

if [ "$given" = 1 ]; then
  window client "$DISPLAY" --connect "$code" --proxy-address "$address"
  client_pid=${pids[-1]}
else
  window client "$DISPLAY" --gui-type join_session --proxy-address "$address"
  client_pid=${pids[-1]}
  page=$(named_window "$DISPLAY" "$client_pid" Velmora)
  await_page client 'server ' "$client_pid"
  echo "client: its join page asks for the session code and says \"$(page_says client)\""
  # Typed as it is read out, with spaces; Enter in the field joins.
  xdotool windowfocus --sync "$page" type --delay 20 "$spaced"
  xdotool windowfocus --sync "$page" key Return
  echo "client: \"$spaced\" typed into the code field, Enter pressed"
fi
await_page client 'ss\.1_c \(connected\|continue\)' "$client_pid"
await_page client 'ss\.1_c continue' "$client_pid"
await_page desk 'ss\.1_d continue' "$desk_pid"
echo "client: the join page says \"$(page_says client)\""
echo "desk: its window says \"$(page_says desk)\""
echo "desk and client windows met by code $code through the relay at $address (DISPLAY $DISPLAY)"

# The client's session opens the desk's screen in a window of its own, whose
# button asks to view with control; the desk's user (this script) allows it
# in the consent window on the desk's screen.
screen=$(named_window "$DISPLAY" "$client_pid" "Velmora screen")
xdotool mousemove --sync --window "$screen" 240 160 click 1
await_page desk 'consent asked' "$desk_pid"
consent=$(named_window "$desk_display" "$desk_pid" "Velmora consent")
echo "desk: a window asks \"Allow your helper to see and control your screen?\" with Allow (focused) and Deny"
# Allow has the keyboard: Enter allows.
DISPLAY="$desk_display" xdotool windowfocus --sync "$consent" key Return
await_page desk 'being controlled' "$desk_pid"
echo "desk: Allow pressed; its window now says \"Your screen is being viewed and controlled.\" beside Stop sharing"
await_page client 'screen ' "$client_pid"
echo "client: the desk's screen shows in the window \"Velmora screen\""
# The window shows the desk's screen below its toolbar, fitted to the window;
# "1:1" there shows it pixel for pixel from its top left corner. The page
# says where the picture lies: "screen area X,Y WxH mode M ...".
area() { grep -a ' qml: screen area ' "$(trace client)" | tail -1 | sed 's/.* qml: screen area //'; }
await_page client 'toolbar one_to_one at ' "$client_pid"
read -r tx ty <<<"$(grep -a ' qml: toolbar one_to_one at ' "$(trace client)" | tail -1 | sed 's/.* at //; s/,/ /')"
xdotool mousemove --sync --window "$screen" "$tx" "$ty" click 1
await_page client 'screen area .* mode 1:1' "$client_pid"
echo "client: 1:1 on the toolbar shows the desk's screen pixel for pixel, with scroll bars"
# The view catches up with the desk's screen (the consent window gone) within
# a few frames; its picture beside the desk's, pixels off by more than the
# view's high colour rounds.
failed=0
view="$build/client-view.png"
for _ in $(seq 40); do
  read -r ax ay aw ah <<<"$(area | sed 's/^\([0-9]*\),\([0-9]*\) \([0-9]*\)x\([0-9]*\) .*/\1 \2 \3 \4/')"
  xwd -silent -id "$screen" | convert xwd:- "$build/client-window.png"
  convert "$build/client-window.png" -crop "${aw}x${ah}+${ax}+${ay}" +repage "$view"
  DISPLAY="$desk_display" xwd -silent -root | convert xwd:- -crop "${aw}x${ah}+0+0" +repage "$run/desk.png"
  off=$(compare -metric AE -fuzz 4% "$view" "$run/desk.png" null: 2>&1 || true)
  [ "$off" = 0 ] && break
  sleep 0.5
done
if [ "$off" = 0 ]; then
  echo "check view: the client's view shows the desk's $desk_display as it is, ${aw}x${ah} of it at one to one below the window's toolbar; written to $view (the whole window: $build/client-window.png)"
else
  echo "check view: FAILED, the client's view differs from the desk's $desk_display in $off pixels; written to $view"
  failed=1
fi

# One click through the view on a button of an X client on the desk, which
# ends that client with the button's status.
DISPLAY="$desk_display" xmessage -geometry +300+300 -buttons PressMe:7 "Velmora click check $token" \
  2>/dev/null &
xmessage_pid=$!
pids+=($xmessage_pid)
button=""
for _ in $(seq 100); do
  id=$(DISPLAY="$desk_display" xdotool search --name '^xmessage$' 2>/dev/null | head -1 || true)
  # The button is the window's last child: its size and place on the screen.
  [ -n "$id" ] && button=$(DISPLAY="$desk_display" xwininfo -tree -id "$id" 2>/dev/null |
    sed -n 's/^ *0x[0-9a-f]* (has no name): () *\([0-9]*\)x\([0-9]*\)+-*[0-9]*+-*[0-9]* *+\([0-9-]*\)+\([0-9-]*\)$/\1 \2 \3 \4/p' |
    tail -1)
  [ -n "$button" ] && break
  sleep 0.1
done
clicked=""
if [ -n "$button" ]; then
  read -r bw bh bx by <<<"$button"
  xdotool mousemove --sync --window "$screen" $((ax + bx + bw / 2)) $((ay + by + bh / 2)) click 1
  for _ in $(seq 200); do kill -0 "$xmessage_pid" 2>/dev/null || break; sleep 0.1; done
  if ! kill -0 "$xmessage_pid" 2>/dev/null; then
    clicked=0
    wait "$xmessage_pid" || clicked=$?
  fi
fi
if [ "$clicked" = 7 ]; then
  echo "check click: a click in the client's view pressed a button on the desk"
else
  echo "check click: FAILED, a click in the client's view did not press the desk's button (${clicked:-no answer})"
  failed=1
fi

# ----- clipboard round trip -------------------------------------------------
# Text copied on the desk is pasted on the client, and back.
clipboard_round_trip() {
  local there="desk $token" back="client $token" seen=""
  DISPLAY="$desk_display" xclip -selection clipboard -quiet -i <<<"$there" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    seen=$(xclip -selection clipboard -o 2>/dev/null || true)
    [ "$seen" = "$there" ] && break
    sleep 0.1
  done
  if [ "$seen" != "$there" ]; then
    echo "check clipboard: FAILED, the desk's copy did not reach the client (client has '${seen:0:40}')"
    failed=1
    return
  fi
  xclip -selection clipboard -quiet -i <<<"$back" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    seen=$(DISPLAY="$desk_display" xclip -selection clipboard -o 2>/dev/null || true)
    [ "$seen" = "$back" ] && break
    sleep 0.1
  done
  if [ "$seen" = "$back" ]; then
    echo "check clipboard: text copied on either side pastes on the other"
  else
    echo "check clipboard: FAILED, the client's copy did not reach the desk (desk has '${seen:0:40}')"
    failed=1
  fi
}
clipboard_round_trip
# ---------------------------------------------------------------------------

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
exit "$failed"
