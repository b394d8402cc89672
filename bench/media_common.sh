# Shared by the media benchmarks (sourced): the scratch configuration of a `morvel serve` on
# loopback with an Inbox and a Library folder under $1, files listed at once, its conversion cache
# in $1/transcode. The usual sign-in mode: requests from this computer need no login (the dev
# mode "none" would log a warning line with every request).
write_media_config() {
  local work=$1
  mkdir -p "$work/config"
  cat >"$work/config/config.toml" <<TOML
[server]
bind = "127.0.0.1:0"
[auth]
mode = "tailscale"
[[folder]]
name = "Inbox"
role = "inbox"
path = "$work/Inbox"
[[folder]]
name = "Library"
role = "library"
path = "$work/Library"
settle_seconds = 0
[stream]
cache_dir = "$work/transcode"
TOML
}
