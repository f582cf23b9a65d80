# Driving the launcher window from a script (sourced by scripts/demo.sh and
# tests/e2e/run.sh): a private X display with a window manager, finding the
# window, pressing PLAY, screenshots, the window's state.
# Needs Xvfb, openbox, xdotool, x11-utils (xprop, xwininfo) and ImageMagick.

# The window's title, from the launcher's window settings.
LAUNCHER_WINDOW_TITLE=${LAUNCHER_WINDOW_TITLE:-Quorsan Launcher}
# Where PLAY sits inside the 1100 x 680 window: the right end of the download
# panel at the bottom. Overridable if the page's layout changes.
PLAY_X=${PLAY_X:-1013}
PLAY_Y=${PLAY_Y:-641}

x_pids=()

# start_private_display: Xvfb on a free display number with openbox, so that
# minimising (iconifying) works as on a desktop. Exports DISPLAY.
start_private_display() {
  local n
  for n in $(seq 90 130); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    x_pids+=($!)
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    if DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
      export DISPLAY=":$n"
      openbox --sm-disable >/dev/null 2>&1 &
      x_pids+=($!)
      sleep 0.5
      return 0
    fi
    kill "${x_pids[-1]}" 2>/dev/null || true
    unset 'x_pids[-1]'
  done
  echo "no free X display" >&2
  return 1
}

stop_private_display() {
  local pid
  for pid in "${x_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${x_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  x_pids=()
}

# wait_for_window SECONDS: prints the id of the launcher's visible window.
wait_for_window() {
  local deadline=$((SECONDS + ${1:-30})) id
  while ((SECONDS < deadline)); do
    id=$(xdotool search --onlyvisible --name "^${LAUNCHER_WINDOW_TITLE}\$" 2>/dev/null | head -n1 || true)
    if [ -n "$id" ]; then echo "$id"; return 0; fi
    sleep 0.3
  done
  return 1
}

# window_state ID: "normal", "iconic" or "withdrawn"/"gone".
window_state() {
  local state
  state=$(xprop -id "$1" WM_STATE 2>/dev/null | sed -n 's/^[[:space:]]*window state: //p' | tr 'A-Z' 'a-z')
  echo "${state:-gone}"
}

# click_in_window ID X Y: a left click at (X, Y) inside the window.
click_in_window() {
  xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true
  xdotool mousemove --window "$1" "$2" "$3" sleep 0.2 click 1
}

# press_play ID
press_play() { click_in_window "$1" "$PLAY_X" "$PLAY_Y"; }

# screenshot ID FILE: the window as PNG (the whole screen if that fails).
screenshot() {
  import -window "$1" "$2" 2>/dev/null || import -window root "$2"
}
