#!/usr/bin/env bash
# nginx (Debian's nginx-light) as the TLS-terminating reverse proxy an operator puts in
# front of velmora_server, started by a test on loopback ports with a prefix, configuration
# and logs of its own.
#
# Sourced:  . nginx_front.sh
#   nginx_front_start DIR LISTEN CERT KEY UPSTREAM [HEADER [BIND]]
#       nginx in the folder DIR, ending TLS on LISTEN (host:port) with CERT and KEY and
#       passing requests on to UPSTREAM (host:port) over kept-alive HTTP/1.1. It names the
#       client it saw in HEADER: "xff" (X-Forwarded-For, appended to what came), "forwarded"
#       (Forwarded: for=, as RFC 7239 writes it), or "none". BIND is the loopback address
#       it connects to the upstream from (its own address as the server sees it).
#       Sets NGINX_FRONT_PID; DIR/error.log and DIR/access.log are its logs.
#   nginx_front_stop PID      stops it and waits until it is gone
# Returns non-zero when nginx did not start listening within 10 s.

nginx_front_start() { # dir listen cert key upstream [header [bind]]
    local dir=$1 listen=$2 cert=$3 key=$4 upstream=$5 header=${6:-xff} bind=${7:-}
    local forward=""
    # shellcheck disable=SC2016 # nginx's variables, for its configuration
    case $header in
    xff) forward='proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;' ;;
    forwarded) forward='proxy_set_header Forwarded "for=$forwarded_for";' ;;
    none) forward='proxy_set_header X-Forwarded-For ""; proxy_set_header Forwarded "";' ;;
    *) echo "nginx_front_start: header is xff, forwarded or none" >&2; return 2 ;;
    esac
    mkdir -p "$dir"
    local user_line=""
    # As root nginx would change to nobody, who cannot read the test's folder.
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log info;
events { worker_connections 1024; }
http {
    access_log $dir/access.log;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    # RFC 7239: an IPv6 address in brackets and the whole in quotes.
    map \$remote_addr \$forwarded_for {
        ~^[0-9.]+\$ \$remote_addr;
        default "\\"[\$remote_addr]\\"";
    }
    upstream velmora { server $upstream; keepalive 8; }
    server {
        listen $listen ssl;
        ssl_certificate $cert;
        ssl_certificate_key $key;
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {
            proxy_pass http://velmora;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host \$host;
            $forward
            ${bind:+proxy_bind $bind;}
        }
    }
}
EOF
    /usr/sbin/nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' \
        >"$dir/nginx.out" 2>&1 &
    NGINX_FRONT_PID=$!
    local host=${listen%:*} port=${listen##*:}
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && return 0
        kill -0 "$NGINX_FRONT_PID" 2>/dev/null || break
        sleep 0.1
    done
    cat "$dir/nginx.out" "$dir/error.log" >&2 2>/dev/null || true
    return 1
}

nginx_front_stop() { # pid
    kill -QUIT "$1" 2>/dev/null || return 0
    for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
