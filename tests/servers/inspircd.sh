#!/usr/bin/env bash
# Usage:
#   inspircd.sh start     DIR PLAIN_PORT TLS_PORT LINK_PORT
#   inspircd.sh stop      DIR
#   inspircd.sh provision DIR PLAIN_PORT TLS_PORT   (re-run provisioning + checks)
#
# A throw-away InspIRCd 3 linked to Atheme 7.2 services, on loopback only
# (127.0.0.1 and ::1), for IRCv3 capability and SASL tests.
#
#   IRC server       irc.test.local, plain PLAIN_PORT, TLS TLS_PORT (server.pem of
#                    $IRC_TEST_CERT_DIR, default DIR/../certs; clients may present a
#                    certificate: requestclientcert), server link LINK_PORT
#   services         services.test.local (Atheme, runs as user irc), link password
#                    "linkpass" both ways; NickServ, SaslServ (PLAIN, EXTERNAL)
#   capabilities     cap-notify, message-tags, server-time, msgid (tag), batch,
#                    echo-message, labeled-response, account-tag, multi-prefix,
#                    sasl (only while the services are linked), tls info via sslinfo
#   operator         OPER testoper operpass (may KILL)
#   account          "saslbot", password "saslpass123", email whatever@example.invalid,
#                    with the SHA-256 fingerprint of client.pem (file client.sha256)
#                    in its NickServ CERT list: SASL PLAIN and SASL EXTERNAL work
#   connect class    no per-IP connection limits (localmax/globalmax/limit raised,
#                    stock: 3/3/5000); flood protection stays at InspIRCd's stock
#                    values (threshold 10, commandrate 1000, fakelag on) unless
#                    IRC_TEST_NO_PENALTY=1 (then no fake lag and a huge budget)
#
# `start` waits (bounded, IRC_TEST_START_TIMEOUT, default 30 s) until the CAP LS
# of a raw client shows "sasl" (services linked), then provisions the account
# and verifies a SASL PLAIN and a SASL EXTERNAL login. Provisioning is
# idempotent. It uses the witness client: $IRC_WITNESS, or DIR/irc_witness
# built from tests/tools/irc_witness.cpp with g++ when missing or stale.
#
# PIDs: DIR/inspircd.pid, DIR/atheme.pid; `stop` ends exactly those processes.
# Atheme's files live in DIR/atheme (owned by irc), or, when user irc cannot
# reach DIR, in a private directory under /tmp named in DIR/atheme.dir.
set -euo pipefail

START_TIMEOUT=${IRC_TEST_START_TIMEOUT:-30}
STOP_TIMEOUT=5
SRC_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

ACCOUNT=saslbot
ACCOUNT_PASS=saslpass123
ACCOUNT_EMAIL=whatever@example.invalid
LINK_PASS=linkpass

usage() {
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
log() { echo "inspircd.sh: $*" >&2; }

port_listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

# True when PID is alive and its command line contains every further word.
pid_matches() { # pid_matches PID WORD...
  local pid=$1 cmdline w
  shift
  [[ $pid =~ ^[0-9]+$ && -r /proc/$pid/cmdline ]] || return 1
  cmdline=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  for w in "$@"; do [[ $cmdline == *"$w"* ]] || return 1; done
}

stop_pidfile() { # stop_pidfile PIDFILE WORD...  (ends the PID if it still matches)
  local pidfile=$1 pid i
  shift
  [[ -f $pidfile ]] || return 0
  pid=$(cat "$pidfile")
  if pid_matches "$pid" "$@"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < STOP_TIMEOUT * 10; i++)); do
      pid_matches "$pid" "$@" || break
      sleep 0.1
    done
    if pid_matches "$pid" "$@"; then
      log "pid $pid ignored SIGTERM for ${STOP_TIMEOUT}s, sending SIGKILL"
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.2
    fi
  fi
  rm -f "$pidfile"
}

atheme_dir_for() { # atheme_dir_for DIR -> directory for Atheme's files
  local dir=$1 adir
  if [[ -f $dir/atheme.dir ]]; then
    cat "$dir/atheme.dir"
    return
  fi
  mkdir -p "$dir/atheme"
  chown irc:irc "$dir/atheme"
  if setpriv --reuid=irc --regid=irc --init-groups test -w "$dir/atheme" 2>/dev/null; then
    echo "$dir/atheme"
    return
  fi
  # DIR is under a directory user irc cannot enter (e.g. /root): use /tmp.
  rmdir "$dir/atheme" 2>/dev/null || true
  adir=$(mktemp -d "${TMPDIR:-/tmp}/irc-test-atheme.XXXXXX")
  chown irc:irc "$adir"
  chmod 700 "$adir"
  echo "$adir" >"$dir/atheme.dir"
  echo "$adir"
}

do_stop() { # do_stop DIR
  local dir=$1 adir=""
  [[ -d $dir ]] || return 0
  dir=$(cd "$dir" && pwd)
  if [[ -f $dir/atheme.dir ]]; then adir=$(cat "$dir/atheme.dir"); else adir=$dir/atheme; fi
  stop_pidfile "$dir/atheme.pid" atheme-services "$adir/atheme.conf"
  stop_pidfile "$dir/inspircd.pid" inspircd "$dir/inspircd.conf"
}

witness_bin() { # witness_bin DIR -> path of a usable irc_witness
  local dir=$1 src=$SRC_DIR/tests/tools/irc_witness.cpp
  if [[ -n ${IRC_WITNESS:-} ]]; then
    [[ -x $IRC_WITNESS ]] || { log "IRC_WITNESS=$IRC_WITNESS is not executable"; return 1; }
    echo "$IRC_WITNESS"
    return
  fi
  if [[ ! -x $dir/irc_witness || $dir/irc_witness -ot $src ]]; then
    log "building $dir/irc_witness from $src"
    g++ -std=c++20 -O1 -o "$dir/irc_witness" "$src" -lssl -lcrypto >&2
  fi
  echo "$dir/irc_witness"
}

write_inspircd_config() { # DIR PLAIN TLS LINK CERTDIR
  local dir=$1 plain=$2 tls=$3 link=$4 certdir=$5 addrs=(127.0.0.1) a binds="" flood
  if ip -6 addr show dev lo 2>/dev/null | grep -q 'inet6 ::1/'; then addrs+=(::1); fi
  for a in "${addrs[@]}"; do
    binds+="<bind address=\"$a\" port=\"$plain\" type=\"clients\">"$'\n'
    binds+="<bind address=\"$a\" port=\"$tls\" type=\"clients\" sslprofile=\"Clients\">"$'\n'
  done
  if [[ ${IRC_TEST_NO_PENALTY:-0} == 1 ]]; then
    flood='threshold="1000000" commandrate="100000000" fakelag="no"'
  else
    flood='threshold="10" commandrate="1000" fakelag="yes"'
  fi
  cat >"$dir/inspircd.conf" <<EOF
# Generated by tests/servers/inspircd.sh: a throw-away loopback test server.
<config format="xml">
<server name="irc.test.local" description="irc library test server" id="0AA" network="IrcTest">
<admin name="irc library tests" nick="tests" email="nobody@example.invalid">
<path configdir="$dir" datadir="$dir" logdir="$dir" runtimedir="$dir">

$binds
<bind address="127.0.0.1" port="$link" type="servers">

<dns server="127.0.0.1" timeout="1">
<log method="file" type="* -USERINPUT -USEROUTPUT" level="default" target="$dir/inspircd-server.log">

# Throttling relaxed for tests (stock: localmax 3, globalmax 3); flood control as
# configured by IRC_TEST_NO_PENALTY (stock: threshold 10, commandrate 1000, fakelag yes).
<connect name="main" allow="*" timeout="20" pingfreq="120" hardsendq="1M" softsendq="10K"
         recvq="10K" $flood localmax="1000" globalmax="1000" limit="5000"
         maxchans="100" resolvehostnames="no" useident="no">

<options prefixquit="Quit: " suffixquit="" fixedquit="" hostintopic="yes" syntaxhints="no"
         announcets="yes" allowmismatched="no" defaultbind="auto" pingwarning="15"
         splitwhois="no" hidebans="no" hidekills="" hideulinekills="yes" hidesplits="no"
         maxtargets="20" cyclehosts="yes" cyclehostsfromuser="no" ircumsgprefix="no"
         defaultmodes="not" xlinemessage="You're banned!" allowzerolimit="no" exemptchanops=""
         invitebypassmodes="yes" nosnoticestack="no">
<performance netbuffersize="10240" somaxconn="128" softlimit="1024" clonesonconnect="no"
             timeskipwarn="2s" quietbursts="yes">
<security announceinvites="dynamic" hideserver="" userstats="Pu" customversion=""
          flatlinks="no" hideulines="no" hidebans="no" genericoper="no" maxtargets="20"
          restrictbannedusers="yes" runasuser="" runasgroup="">
<limits maxnick="30" maxchan="64" maxmodes="20" maxident="11" maxhost="64" maxquit="255"
        maxtopic="307" maxkick="255" maxreal="128" maxaway="200">
<whowas groupsize="10" maxgroups="100000" maxkeep="3d">

<class name="TestOper" commands="*" privs="*" usermodes="*" chanmodes="*" snomasks="*">
<type name="TestOper" classes="TestOper" vhost="oper.test.local">
<oper name="testoper" password="operpass" host="*@*" type="TestOper">

<module name="cap">
<module name="ircv3">
<module name="ircv3_capnotify">
<module name="ircv3_ctctags">
<module name="ircv3_servertime">
<module name="ircv3_msgid">
<module name="ircv3_batch">
<module name="ircv3_echomessage">
<module name="ircv3_labeledresponse">
<module name="ircv3_accounttag">
<module name="namesx">

<module name="ssl_gnutls">
<sslprofile name="Clients" provider="gnutls" certfile="$certdir/server.pem"
            keyfile="$certdir/server.key" dhfile="$certdir/dh.pem" hash="sha256"
            requestclientcert="yes" priority="NORMAL">
<module name="sslinfo">
<sslinfo operonly="no">

<module name="spanningtree">
<module name="services_account">
<module name="sasl">
<sasl target="services.test.local" requiressl="no">
<link name="services.test.local" ipaddr="127.0.0.1" port="$link" allowmask="127.0.0.0/8"
      sendpass="$LINK_PASS" recvpass="$LINK_PASS" hidden="no">
<uline server="services.test.local" silent="yes">
EOF
}

write_atheme_config() { # ADIR LINK
  local adir=$1 link=$2
  cat >"$adir/atheme.conf" <<EOF
/* Generated by tests/servers/inspircd.sh: throw-away services for tests. */
loadmodule "modules/protocol/inspircd";
loadmodule "modules/backend/opensex";
loadmodule "modules/crypto/pbkdf2v2";
loadmodule "modules/nickserv/main";
loadmodule "modules/nickserv/help";
loadmodule "modules/nickserv/register";
loadmodule "modules/nickserv/identify";
loadmodule "modules/nickserv/info";
loadmodule "modules/nickserv/cert";
loadmodule "modules/saslserv/main";
loadmodule "modules/saslserv/plain";
loadmodule "modules/saslserv/external";

serverinfo {
	name = "services.test.local";
	desc = "irc library test services";
	numeric = "00A";
	recontime = 2;
	netname = "IrcTest";
	hidehostsuffix = "users.test.local";
	adminname = "irc library tests";
	adminemail = "nobody@example.invalid";
	registeremail = "nobody@example.invalid";
	mta = "/bin/true";
	loglevel = { error; info; admin; network; };
	maxlogins = 50;
	maxusers = 50;
	mdlimit = 30;
	emaillimit = 1000;
	emailtime = 300;
	auth = none;
	casemapping = rfc1459;
};

uplink "irc.test.local" {
	host = "127.0.0.1";
	send_password = "$LINK_PASS";
	receive_password = "$LINK_PASS";
	port = $link;
};

nickserv {
	nick = "NickServ";
	user = "NickServ";
	host = "services.test.local";
	real = "Nickname Services";
	maxnicks = 5;
	expire = 0;
};

saslserv {
	nick = "SaslServ";
	user = "SaslServ";
	host = "services.test.local";
	real = "SASL Authentication Agent";
};

general {
	flood_msgs = 100;
	flood_time = 10;
	ratelimit_uses = 1000;
	ratelimit_period = 60;
	kline_time = 7;
	clone_time = 0;
	commit_interval = 1;
	default_clone_allowed = 1000;
	default_clone_warn = 1000;
	uplink_sendq_limit = 1048576;
	language = "en";
	immune_level = immune;
	show_entity_id;
};

operclass "user" { };
EOF
  chown irc:irc "$adir/atheme.conf"
  chmod 644 "$adir/atheme.conf"
}

# 0 when a raw client's CAP LS on PORT shows the sasl capability. Runs in a
# subshell: a failed `exec` redirection ends only that.
sasl_offered() { # sasl_offered PORT
  (
    port=$1 found=1 n=0
    exec 3<>"/dev/tcp/127.0.0.1/$port" || exit 1
    printf 'CAP LS 302\r\n' >&3
    while ((n++ < 50)) && IFS= read -r -t 3 line <&3; do
      line=${line%$'\r'}
      if [[ $line == *" CAP "*" LS "* ]]; then
        [[ " ${line#*LS } " =~ [\ :]sasl[=\ ] ]] && found=0
        [[ $line == *" LS * "* ]] || break
      fi
    done
    printf 'QUIT\r\n' >&3 || true
    exit $found
  ) 2>/dev/null
}

wait_linked() { # wait_linked DIR PLAIN TLS
  local dir=$1 plain=$2 tls=$3 deadline=$((SECONDS + START_TIMEOUT))
  while ((SECONDS < deadline)); do
    for f in inspircd atheme; do
      if ! pid_matches "$(cat "$dir/$f.pid" 2>/dev/null || echo x)" "$f"; then
        log "$f exited during start-up; logs follow"
        tail -n 20 "$dir/inspircd.log" "$dir/atheme.out" >&2 || true
        return 1
      fi
    done
    if port_listening "$tls" && sasl_offered "$plain"; then return 0; fi
    sleep 0.3
  done
  log "services not linked after ${START_TIMEOUT}s; logs follow"
  tail -n 20 "$dir/inspircd.log" "$dir/atheme.out" >&2 || true
  return 1
}

# Atheme marks names bold (^B); drop IRC formatting codes before matching.
strip_formatting() { tr -d '\002\003\017\026\035\037'; }

# Runs the witness; on failure shows its output. Prints its stdout.
witness() { # witness DIR ARGS...
  local dir=$1 out rc=0
  shift
  out=$("$WITNESS" --timeout 20 "$@" 2>"$dir/witness.err") || rc=$?
  if ((rc != 0)); then
    log "witness $* failed (exit $rc):"
    cat "$dir/witness.err" >&2
    return "$rc"
  fi
  printf '%s\n' "$out"
}

do_provision() { # do_provision DIR PLAIN TLS
  local dir=$1 plain=$2 tls=$3 certdir fp reply rc
  certdir=${IRC_TEST_CERT_DIR:-$(dirname "$dir")/certs}
  fp=$(cat "$certdir/client.sha256")
  WITNESS=$(witness_bin "$dir")
  local tlsargs=(--tls --ca "$certdir/ca.pem")
  local certargs=(--cert "$certdir/client.pem" --key "$certdir/client.key")

  # 1. The account, registered over a real connection unless it already
  #    accepts its password (re-runs keep Atheme's database).
  rc=0
  "$WITNESS" --timeout 20 --server "127.0.0.1:$plain" --nick saslprov \
    --sasl-plain "$ACCOUNT:$ACCOUNT_PASS" >/dev/null 2>"$dir/witness.err" || rc=$?
  if ((rc == 3)) && grep -q 'SASL PLAIN failed' "$dir/witness.err"; then
    reply=$(witness "$dir" --server "127.0.0.1:$plain" --nick "$ACCOUNT" --count 1 \
      --cmd "PRIVMSG NickServ :REGISTER $ACCOUNT_PASS $ACCOUNT_EMAIL" | strip_formatting) || return 1
    if [[ $reply != *"$ACCOUNT is now registered"* ]]; then
      log "unexpected NickServ answer to REGISTER: $reply"
      return 1
    fi
  elif ((rc != 0)); then
    log "SASL PLAIN probe failed (exit $rc):"
    cat "$dir/witness.err" >&2
    return 1
  fi

  # 2. client.pem's fingerprint on the account: logged in by SASL PLAIN while
  #    presenting the certificate, so CERT ADD takes the connection's one.
  reply=$(witness "$dir" --server "127.0.0.1:$tls" "${tlsargs[@]}" "${certargs[@]}" \
    --nick saslprov --sasl-plain "$ACCOUNT:$ACCOUNT_PASS" --count 1 \
    --cmd "PRIVMSG NickServ :CERT ADD" | strip_formatting) || return 1
  if [[ $reply != *"$fp"* ]]; then
    log "NickServ CERT ADD did not name fingerprint $fp: $reply"
    return 1
  fi

  # 3. Checks: both mechanisms log in, a wrong password does not.
  witness "$dir" --server "127.0.0.1:$plain" --nick saslcheck --sasl-plain "$ACCOUNT:$ACCOUNT_PASS" >/dev/null || return 1
  grep -q "SASL PLAIN succeeded" "$dir/witness.err" || { log "no SASL PLAIN success seen"; return 1; }
  witness "$dir" --server "127.0.0.1:$tls" "${tlsargs[@]}" "${certargs[@]}" --nick saslcheck --sasl-external >/dev/null || return 1
  grep -q "SASL EXTERNAL succeeded" "$dir/witness.err" || { log "no SASL EXTERNAL success seen"; return 1; }
  rc=0
  "$WITNESS" --timeout 20 --server "127.0.0.1:$plain" --nick saslcheck \
    --sasl-plain "$ACCOUNT:wrong-password" >/dev/null 2>"$dir/witness.err" || rc=$?
  if ((rc != 3)); then
    log "SASL PLAIN with a wrong password did not fail as expected (exit $rc)"
    cat "$dir/witness.err" >&2
    return 1
  fi
  log "provisioned account $ACCOUNT (password $ACCOUNT_PASS, cert fingerprint $fp); SASL PLAIN and EXTERNAL verified"
}

do_start() { # do_start DIR PLAIN TLS LINK
  local dir=$1 plain=$2 tls=$3 link=$4 certdir adir pid p
  [[ $plain =~ ^[0-9]+$ && $tls =~ ^[0-9]+$ && $link =~ ^[0-9]+$ ]] || usage
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  certdir=${IRC_TEST_CERT_DIR:-$(dirname "$dir")/certs}
  for f in server.pem server.key dh.pem ca.pem client.pem client.key client.sha256; do
    if [[ ! -s $certdir/$f ]]; then
      log "missing $certdir/$f (run make-certs.sh $certdir first)"
      return 1
    fi
  done
  getent passwd irc >/dev/null || { log "user irc is missing"; return 1; }

  do_stop "$dir"
  for p in "$plain" "$tls" "$link"; do
    if port_listening "$p"; then
      log "port $p is already in use by another process; choose other ports"
      ss -Hltnp "sport = :$p" >&2 || true
      return 1
    fi
  done
  WITNESS=$(witness_bin "$dir") # build it now, not while the servers wait

  write_inspircd_config "$dir" "$plain" "$tls" "$link" "$certdir"
  # InspIRCd 3.15 may crash (SIGSEGV) while unloading modules on SIGTERM, after
  # all clients are gone: harmless here, but keep core files out of the tree.
  (cd "$dir" && ulimit -c 0 && exec setsid inspircd --config "$dir/inspircd.conf" \
    --runasroot --nofork --nopid </dev/null >"$dir/inspircd.log" 2>&1) &
  echo $! >"$dir/inspircd.pid"

  adir=$(atheme_dir_for "$dir")
  write_atheme_config "$adir" "$link"
  # Wait for the link port so Atheme's first connection attempt succeeds.
  for ((i = 0; i < START_TIMEOUT * 10; i++)); do
    port_listening "$link" && break
    if ! pid_matches "$(cat "$dir/inspircd.pid")" inspircd; then
      log "inspircd exited during start-up; log follows"
      tail -n 30 "$dir/inspircd.log" >&2
      do_stop "$dir"
      return 1
    fi
    sleep 0.1
  done
  (cd "$adir" && ulimit -c 0 && exec setsid setpriv --reuid=irc --regid=irc --init-groups \
    atheme-services -n -c "$adir/atheme.conf" -l "$adir/atheme.log" -p "$adir/atheme.pid" -D "$adir" \
    </dev/null >"$dir/atheme.out" 2>&1) &
  echo $! >"$dir/atheme.pid"

  if ! wait_linked "$dir" "$plain" "$tls" || ! do_provision "$dir" "$plain" "$tls"; then
    do_stop "$dir"
    return 1
  fi
  log "started inspircd pid $(cat "$dir/inspircd.pid") (plain $plain, TLS $tls, link $link) and atheme pid $(cat "$dir/atheme.pid"), dir $dir"
}

case ${1:-} in
  start) [[ $# -eq 5 ]] || usage; do_start "$2" "$3" "$4" "$5" ;;
  stop) [[ $# -ge 2 ]] || usage; do_stop "$2" ;;
  provision)
    [[ $# -eq 4 ]] || usage
    d=$(cd "$2" && pwd)
    do_provision "$d" "$3" "$4" ;;
  *) usage ;;
esac
