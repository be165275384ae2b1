// Pages of `kyrix help`: one manual page per command and the concept pages.
//
// Every key, identity and HSM secret below is a throw-away example generated for these pages and
// used nowhere else; the key/identity pairs belong together, so the examples can be re-computed
// with `kyrix identity`.

#include <initializer_list>
#include <string_view>

#include "cli/help.h"

namespace kyrix::cli {

namespace {

// Both views refer to string literals written at the call sites, which live for the whole program,
// so they remain valid while page copies them.
struct Section {
  std::string_view title;
  std::string_view body;
};

// Builds a page from its sections. Bodies are written flush left in this file; every non-empty
// body line is indented by one tab here, so the source holds no invisible tab characters.
std::string page(std::initializer_list<Section> sections) {
  // Example: page({{"NAME", "x - y"}, {"DESCRIPTION", "\nA\n\nB\n"}}) returns "NAME\n\tx -
  // y\n\nDESCRIPTION\n\tA\n\n\tB\n".
  std::string out;
  for (const auto& s : sections) {
    // A single blank line separates sections; none comes before the first or after the last.
    if (!out.empty()) out += '\n';
    out += s.title;
    out += '\n';
    std::string_view body = s.body;
    // A raw-string body starts with the newline that follows R"(, and dropping it keeps a blank
    // line out of the top of the section. Only one newline is removed, so a body that opens with
    // two keeps one blank line.
    if (body.starts_with('\n')) body.remove_prefix(1);
    while (!body.empty()) {
      size_t nl = body.find('\n');
      std::string_view line = body.substr(0, nl);
      // Empty lines get no tab, so paragraph breaks stay empty, without trailing whitespace.
      if (!line.empty()) {
        out += '\t';
        out += line;
      }
      out += '\n';
      // A body without a final newline still ends its last line with '\n'. A body ending in '\n'
      // empties here, so no extra blank line is added.
      if (nl == std::string_view::npos) break;
      body.remove_prefix(nl + 1);
    }
  }
  return out;
}

// The overview page under the "all" key, which kToolUsage in help.cpp points readers to. Its
// COMMANDS and OPTIONS bodies are two-column text aligned with spaces only, and page adds a single
// tab in front of each line, so the columns stay aligned. Its TOPICS entry names "enclaves", the
// exact key of that concept page.
std::string allPage() {
  return page({
      {"NAME", "kyrix - key management server and its command-line tool"},
      {"SYNOPSIS", R"(
kyrix [options] <command> [arguments]
kyrix help <command> | <topic> | all
)"},
      {"COMMANDS", R"(
server           Start a KMS server.

env              Print the tool's environment variables.
identity         Generate an API key or compute an identity.
pprof            Start, query and stop profiling on servers.
logs             Print a server's logs.
help             Print help on a command or topic.

add              Add a node to the cluster.
add-enclave      Create an enclave.
add-key          Create or import a key, or add a key version.
add-policy       Create or replace a policy.
add-identity     Register identities in an enclave.

rm               Remove a node from the cluster.
rm-enclave       Delete enclaves.
rm-key           Delete a key or one of its versions.
rm-policy        Delete a policy.
rm-identity      Delete identities.

ls               List the cluster's nodes.
ls-enclave       List enclaves.
ls-key           List keys.
ls-policy        List policies.
ls-identity      List identities.

stat             Print cluster status.
stat-key         Print key status.
stat-policy      Print policy status.

get-policy       Print a policy.
get-identity     Print an identity.

set-policy       Assign a policy to an identity.

edit             Edit the cluster configuration of one node.
backup           Save a database backup of a server.
restore          Restore a server's database from a backup.

keygen           Generate a data key.
decrypt          Decrypt a message.
)"},
      {"OPTIONS", R"(
-v, --version    Print version information.
    --soft-hsm   Generate a new software HSM key. The HSM unseals the
                 root encryption key of a KMS cluster.
-h, --help       Print command line options.

A command can be abbreviated to any prefix that names only it,
for example 'kyrix ser' for 'kyrix server'.
)"},
      {"TOPICS", R"(
enclaves         Namespace isolation and multi-tenancy.
iam              Identity and access management.
)"},
  });
}

// Manual page under "server". SYNOPSIS is a one-line literal with no leading newline, which page
// indents directly. The YAML sample and the field table in DESCRIPTION keep their leading spaces
// after the added tab, so the nesting of the sample stays intact. The HSM key variable named here
// is one of the kVars in env.cpp, so 'kyrix env' shows it.
std::string serverPage() {
  return page({
      {"NAME", "kyrix-server - start a KMS server"},
      {"SYNOPSIS", "kyrix server [--address [IP]:PORT] [--host HOST:PORT] [--config FILE] DIR"},
      {"DESCRIPTION", R"(
Starts a KMS server, one node of a KMS cluster, that keeps its state
in the data directory DIR. DIR, and any missing parent, is created on
first start. It holds the cluster definition "cluster.json" and the
database "kms.db". A new node forms a cluster of its own and becomes
its leader at once; further nodes join it with 'kyrix add'.

Every value in the database is encrypted with a root key, and the root
key is sealed by the HSM, the root of trust shared by all nodes of a
cluster. The server uses the software HSM, whose key it reads from the
environment variable QUEXA_KMS_HSM_KEY; without it the server does not
start. Generate the key once with 'kyrix --soft-hsm', store it safely
and give the same key to every node of the cluster. Without it the
data of the cluster cannot be decrypted.

The server listens on one HTTPS port for clients and for the other
nodes alike. The other nodes and the clients reach it under its host
address (--host), which must be unique within the cluster.

Configuration file (--config), in YAML:

    version: v1
    admin:
      identity: h1:sqHOrwf_yAcY4EJwXR630vV9LgftSCVX0Bo0gq_4KxM
    heartbeat: 500ms
    tls:
      key: k2:QWo3LbObOvaECTFHW4XnhiWH_b77dHMKxENDY6TBTIg
      certs:
        - key: /etc/kyrix/private.key
          cert: /etc/kyrix/public.crt
      ca: /etc/kyrix/CAs

  version         Must be "v1".
  admin/identity  Identity of the cluster administrator (SysAdmin).
                  When empty or missing, the identity of the cluster
                  key is the administrator.
  heartbeat       Interval of the leader's heartbeats; default 500ms.
                  A follower starts an election after about three
                  intervals without a heartbeat.
  tls/key         The cluster key: an API key that every node of the
                  cluster must share; nodes recognise each other by it.
                  The software HSM cannot derive a cluster key, so
                  this key is required. Create one with 'kyrix identity'
                  and keep the configuration file readable only by
                  the server.
  tls/certs       The server's TLS certificates, at least one. Each
                  entry names a "key" and a "cert" file (PEM) and, for
                  an encrypted key file, its "password".
  tls/ca          A file or directory of PEM certificates of trusted
                  authorities, trusted in addition to the system's.

Without --config the server takes its certificates from the tool's
configuration directory "~/.kyrix": the pair "public.crt" and
"private.key" in it, in its sub-directory "certs" and in every
directory below "certs"; trusted authorities from "~/.kyrix/CAs".
When there is no certificate at all and --host is not given, a
self-signed certificate for localhost, 127.0.0.1 and this machine's
address is generated there (valid for 90 days). That directory holds
no cluster key, so a node that uses the software HSM needs a
configuration file.

Once the server is up it prints a banner with its version, HSM,
cluster ID, the nodes of the cluster, its endpoint and the
administrator identity. SIGINT (Ctrl-C) or SIGTERM stops it.
)"},
      {"OPTIONS", R"(
--address [IP]:PORT  Interface and port to listen on; also accepted as
                     --addr. Default 0.0.0.0:7373, all interfaces.
--host HOST:PORT     Public IP address or domain name and port under
                     which other nodes and clients reach this server.
                     Required for a multi-node cluster. Default: the
                     first unicast IP address of this machine, else
                     127.0.0.1, with the port of --address.
--config FILE        Server configuration file. Default: the
                     configuration directory "~/.kyrix".
-h, --help           Print command line options.
)"},
      {"EXAMPLES", R"(
Generate the HSM key of a new cluster (shown only once):
$ kyrix --soft-hsm

Start a node:
$ export QUEXA_KMS_HSM_KEY=hsm:aes256:t55DN0ntOwNvm8L3NXYtiuYcfZ3fcPsYA9+XKteb1Ac=
$ kyrix server --config /etc/kyrix/config.yml /var/lib/kyrix

Start a node of a multi-node cluster:
$ kyrix server --address :7373 --host 10.1.2.3:7373 --config config.yml /var/lib/kyrix
)"},
  });
}

// Manual page of envCmd in env.cpp. Each statement matches that code: sorted NAME='VALUE' lines
// come from its std::map, empty values for unset variables from its getenv fallback, argument
// order and dropped unknown names from its VAR branch, and empty values surviving --share from its
// non-empty check. The variable table lists the same four names as kVars, so both files change
// together.
std::string envPage() {
  return page({
      {"NAME", "kyrix-env - print the tool's environment variables"},
      {"SYNOPSIS", "kyrix env [--json] [--share] [VAR...]"},
      {"DESCRIPTION", R"(
Prints the environment variables that the tool and the server read,
one line NAME='VALUE' per variable, sorted by name. An unset variable
is printed with an empty value.

With VAR arguments only the values of the named variables are printed,
one per line, in the order given. Names that are not among the
variables below are ignored.

  QUEXA_KMS_SERVER   The cluster's nodes: comma-separated HOST:PORT
                     entries, optionally prefixed with "https://".
                     Client commands use 127.0.0.1:7373 when unset.
  QUEXA_KMS_API_KEY  The API key with which client commands
                     authenticate; the default of -a/--api-key.
  QUEXA_KMS_ENCLAVE  The enclave in which enclave commands work; the
                     default of -e/--enclave.
  QUEXA_KMS_HSM_KEY  The software HSM key that the server requires.
)"},
      {"OPTIONS", R"(
--json         Print one JSON object with the variables as members.
--share        Replace the values of QUEXA_KMS_API_KEY and
               QUEXA_KMS_HSM_KEY by '***', so the output can be shared.
               Empty values stay empty.
-h, --help     Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix env
$ kyrix env --share
$ kyrix env QUEXA_KMS_SERVER QUEXA_KMS_ENCLAVE
$ kyrix env --json --share
)"},
  });
}

// Manual page under "identity", for identityCmd declared in commands.h. Its SYNOPSIS body is a
// two-line raw string, so the page shows two indented synopsis lines. In EXAMPLES, a command and
// the output line printed below it get the same single tab, so the output reads as following the
// command.
std::string identityPage() {
  return page({
      {"NAME", "kyrix-identity - generate an API key or compute an identity"},
      {"SYNOPSIS", R"(
kyrix identity [KEY | FILE]
kyrix identity [--key FILE] [--cert FILE] [KEY]
)"},
      {"DESCRIPTION", R"(
Works locally; no server is contacted.

An identity ("h1:...") is the fingerprint of a public key: the SHA-256
digest of the key's public key information. It is not a secret. A
server computes it from the certificate that a client presents, and
administrators register it to grant access. An API key ("k2:...") is
an ECDSA private key in text form; it is a secret.

Without arguments, the command generates a new API key (ECDSA P-256)
and prints it with its identity. The key is shown only this once.

With an API key as argument, it prints the key's identity. A text
that begins with "k1:" or "k2:" is always taken as an API key, never
as a file name. Ed25519 keys ("k1:...") are refused in FIPS mode.

With a FILE, it reads the PEM blocks of the file in order, and the
first certificate or private key decides: for a certificate it prints
the identity of the certificate's public key, for a private key
(PKCS #8, ECDSA) the matching API key. Other blocks are skipped.

With --key and --cert, it writes a private key and a self-signed
client certificate for it, valid for 365 days, for programs that
need key and certificate files. The key is the API key given as
argument, or a new one. The key file is readable by its owner only
(0600), the certificate by all (0644); existing files are overwritten.
The command prints the certificate's identity and both paths.

When standard output is not a terminal, only the bare API key or
identity is printed, without a line end, ready for scripts.
)"},
      {"OPTIONS", R"(
--key FILE     Write the private key to FILE. Requires --cert.
--cert FILE    Write the certificate to FILE. Requires --key.
-h, --help     Print command line options.
)"},
      {"EXAMPLES", R"(
Generate a new API key:
$ kyrix identity

Generate an API key for use by the tool:
$ export QUEXA_KMS_API_KEY=$(kyrix identity)

Compute the identity of an API key:
$ kyrix identity k2:jiX4wxALXuivIc2DL2O5ADCOJoDPKxYPuVlxSCpCvB4
h1:-Z38vRLN5p_Bzr38Yj5uaL7VCWMzRTuCzXmsljxAHqY

Compute the identity of a certificate, or the API key of a key file:
$ kyrix identity client.crt
$ kyrix identity client.key

Write a key and certificate pair for an existing API key:
$ kyrix identity --key client.key --cert client.crt k2:jiX4wxALXuivIc2DL2O5ADCOJoDPKxYPuVlxSCpCvB4
)"},
  });
}

// Manual page under "pprof", for pprofCmd, which commands.h places in pprof.cpp. The three
// SYNOPSIS lines are the three modes that DESCRIPTION explains in the same order: starting,
// stopping with -o, and --stat. In OPTIONS, each long description wraps onto continuation lines
// aligned by spaces under the description column.
std::string pprofPage() {
  return page({
      {"NAME", "kyrix-pprof - start, query and stop profiling on servers"},
      {"SYNOPSIS", R"(
kyrix pprof [options] [HOST:PORT...]
kyrix pprof -o DIR [HOST:PORT...]
kyrix pprof --stat [HOST:PORT...]
)"},
      {"DESCRIPTION", R"(
Records performance profiles of running servers: CPU, heap memory,
runtime threads or OS threads, blocking and lock contention. The
command works on the servers given as arguments, or on every server
of QUEXA_KMS_SERVER when none is given, and talks to all of them at
once. Only the cluster administrator may profile a server.

The first form starts profiling. A server keeps at most one profiling
run; starting another before the first one is stopped fails with
"profiling already enabled". A run lasts until it is stopped.

The second form stops profiling and writes the profiles of each server
to the directory DIR/HOST:PORT, one file per profile: cpu.pprof,
heap_base.pprof and heap.pprof, runtime_thread_base.pprof and
runtime_thread.pprof, thread_base.pprof and thread.pprof, block.pprof
and mutex.pprof, each only when it was recorded. The files are in the
pprof protobuf format. With DIR "_" the runs are stopped and the
profiles discarded.

The third form prints which profiles each server records and since
when, as a table with the columns CPU, Heap, Thread, Block, Mutex,
Date Started and Host.

An error of one server is printed as an "Error:" line; the others
still complete. The command exits with status 1 when any server
failed.
)"},
      {"OPTIONS", R"(
--cpu              Record a CPU profile. Default true; disable with
                   --cpu=false.
--heap             Record heap profiles. Default true; disable with
                   --heap=false.
--thread TYPE      Thread profiles to record: "runtime" (default),
                   "os" or "all" for both.
--block RATE       Sample blocking events, on average one per RATE
                   nanoseconds blocked. Default 0, off.
--mutex FREQ       Sample lock contention, on average 1 of FREQ events.
                   Default 0, off.
-o, --output DIR   Stop profiling and write the profiles to DIR.
--stat             Print the profiling status. Cannot be combined
                   with --output.
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
Profile all servers, then collect the profiles:
$ kyrix pprof
$ kyrix pprof -o ./profiles

Profile lock contention and blocking on one server, without CPU:
$ kyrix pprof --cpu=false --mutex 100 --block 10000 10.1.2.3:7373

Show the running profiling runs:
$ kyrix pprof --stat

End all runs and discard the results:
$ kyrix pprof -o _
)"},
  });
}

// Manual page under "logs". In OPTIONS, the accepted --since forms are an inner list indented two
// spaces beyond the description column; page only prepends a tab, so that extra indent survives.
// One example quotes "1 hour ago" so the shell passes it to --since as a single argument.
std::string logsPage() {
  return page({
      {"NAME", "kyrix-logs - print a server's logs"},
      {"SYNOPSIS", "kyrix logs [options] HOST[:PORT]"},
      {"DESCRIPTION", R"(
Attaches to the log of the server HOST[:PORT] and prints its log
records as they are written, until interrupted (Ctrl-C) or until
--records records were printed. Only the cluster administrator may
read a server's log.

By default only records of level WARN and above are sent. With
--since, the records that the server still keeps in memory (its last
10000 records) from that point in time on are printed first, followed
by the live records. The filters --message, --method, --api,
--identity and --ip select records; every given filter must match.

Each record is printed as a line with its time in UTC, its level and
its message, followed by the attributes of the request that caused it
(req.method=, req.path=, req.identity=, req.ip=) and by one line per
stack frame for records at or above the --trace level. --short prints
only the first part of the line; --json prints each record as JSON.

A client that reads too slowly misses records: the server drops a
record rather than wait for the client.
)"},
      {"OPTIONS", R"(
-l, --level LEVEL      Lowest level to print: debug, info, warn
                       (default) or error, or a number.
-m, --message TEXT     Only records whose message contains TEXT.
-s, --since TIME       Print the kept records since TIME first:
                         today, yesterday
                         N day(s) ago, N hour(s) ago, N min ago,
                         N sec ago
                         DURATION ago (such as 1h30m ago)
                         HH:MM:SS (today, UTC)
                         YYYY-MM-DD or YYYY-MM-DD HH:MM:SS (UTC)
                         RFC 3339 time, such as 2024-05-01T10:00:00Z
--method METHOD        Only records of requests with this HTTP method:
                       GET, PUT, HEAD, POST, PATCH or DELETE.
--api PATH             Only records of requests whose path begins with
                       PATH, such as /v1/kms.
--identity IDENTITY    Only records of requests by this identity; an
                       API key stands for its identity.
--ip ADDRESS           Only records of requests from this IP address.
--trace LEVEL          Lowest level whose records carry stack frames:
                       debug, info, warn, error (default), never,
                       always, or a number.
--short                Print one line per record.
-n, --records N        Stop after N records. Default 0, no limit.
-q, --quiet            Do not print the informational first line.
--json                 Print the records in JSON format.
-a, --api-key KEY      API key to authenticate to the KMS cluster.
                       Default the value of QUEXA_KMS_API_KEY.
-k, --insecure         Skip server certificate verification.
-h, --help             Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix logs 10.1.2.3:7373
$ kyrix logs --level debug --since "1 hour ago" 10.1.2.3:7373
$ kyrix logs --api /v1/kms --method POST -m denied 10.1.2.3:7373
$ kyrix logs --identity h1:PQ7QrNp8v6aCKJd-zMMULr5D6Kuwg7gOvtKuR9Uv3wQ --json -n 10 10.1.2.3:7373
$ kyrix logs -s today --trace never --short 10.1.2.3:7373
)"},
  });
}

// Manual page under "backup", for backupCmd, which commands.h places in backup.cpp. The three
// examples cover the generated default name, --force with an explicit path, and --compress off,
// whose path accordingly ends without ".gz".
std::string backupPage() {
  return page({
      {"NAME", "kyrix-backup - save a database backup of a server"},
      {"SYNOPSIS", "kyrix backup [options] [FILE]"},
      {"DESCRIPTION", R"(
Downloads a consistent copy of the database of one server of the
cluster (any reachable server of QUEXA_KMS_SERVER) and writes it to
FILE, compressed with gzip unless --compress off is given. Without
FILE the name is made from the local date and time, for example
"2024-05-01_101500_kms.db.gz" (without ".gz" when not compressed).

Only the cluster administrator may take a backup. Changes to the
cluster wait while the copy is being sent.

The backup holds the data in encrypted form; its root key is sealed by
the cluster's HSM. It can therefore be restored only on a server that
uses the same HSM key. Keep the HSM key: without it the backup
cannot be read.

An existing file is not overwritten unless --force is given. A file
is never left half-written: on any failure it is deleted. On success
the command prints "Successfully created database backup: 'FILE'".
)"},
      {"OPTIONS", R"(
--force            Overwrites the backup file, if it exists.
--compress TYPE    Compress the backup file. Defaults to gzip.
                   Use '--compress off' to disable compression.
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix backup
$ kyrix backup --force /backup/kms.db.gz
$ kyrix backup --compress off /backup/kms.db
)"},
  });
}

// Manual page under "restore", for restoreCmd. Besides the two positionals HOST[:PORT] and FILE,
// its SYNOPSIS lists only -k and -a, the same options as its OPTIONS section. The two examples use
// a compressed and an uncompressed file, the two forms DESCRIPTION says are detected.
std::string restorePage() {
  return page({
      {"NAME", "kyrix-restore - restore a server's database from a backup"},
      {"SYNOPSIS", "kyrix restore [-k] [-a KEY] HOST[:PORT] FILE"},
      {"DESCRIPTION", R"(
Uploads the backup FILE, as written by 'kyrix backup', to the server
HOST[:PORT], which replaces its database with it. Compressed and
uncompressed backups are both accepted; the format is detected.

The server must use the HSM key of the cluster that the backup was
taken from, since it has to unseal the backup's root key. Only a
server that forms a cluster of its own accepts a restore; to restore
a cluster, restore one node and then add the others with 'kyrix add'.
Only the cluster key of the server may restore: authenticate with the
API key that the server has as its cluster key (tls/key of its
configuration file).

The server checks that the upload is a database before it replaces
its own; a rejected upload leaves its data untouched. The node keeps
its ID, address, cluster definition, administrator and cluster key.
While the restore runs the server answers no other request. Nothing
is printed on success.
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the server. Default the
                   value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix restore 10.1.2.3:7373 2024-05-01_101500_kms.db.gz
$ kyrix restore -k 127.0.0.1:7373 /backup/kms.db
)"},
  });
}

// Manual page under "add", for addCmd in admin.cpp. Its start-up conditions are "  - " bullets
// with a further continuation indent, which page keeps after its tab. Because help.cpp tries the
// exact key first, 'kyrix help add' shows this page rather than listing the add-... topics.
std::string addPage() {
  return page({
      {"NAME", "kyrix-add - add a node to the cluster"},
      {"SYNOPSIS", "kyrix add [options] HOST:PORT"},
      {"DESCRIPTION", R"(
Adds the server at HOST:PORT to the cluster. Only the cluster
administrator may change the cluster.

The new server must already run, started with
  - --host set to exactly this HOST:PORT (localhost and loopback
    addresses count as the same host),
  - the same HSM key (QUEXA_KMS_HSM_KEY) and the same cluster key
    (tls/key) as the cluster,
  - as a cluster of its own: a fresh data directory, or one whose
    "cluster.json" lists only this server.

The cluster sends the new server a copy of its database, which
replaces whatever the new server held, and then the new cluster
definition. The new server becomes a follower and receives the
smallest node ID not in use. An address that is already part of the
cluster is refused with "node already part of the cluster".
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix add 10.1.2.4:7373
$ kyrix add kms-2.example.com:7373
)"},
  });
}

// Manual page under "add-enclave", for addEnclaveCmd in enclave.cpp. That command sends one
// CreateEnclaveRequest for its single NAME, which is why the SYNOPSIS takes one name, unlike
// rm-enclave. The example goes on to add-identity --admin to give the new enclave its
// administrator.
std::string addEnclavePage() {
  return page({
      {"NAME", "kyrix-add-enclave - create an enclave"},
      {"SYNOPSIS", "kyrix add-enclave [options] NAME"},
      {"DESCRIPTION", R"(
Creates the enclave NAME. An enclave is an isolated namespace with its
own keys, policies and identities, all stored under its own, newly
generated enclave key. Only the cluster administrator may create
enclaves. An enclave that exists already is refused with "enclave
already exists".

A name has 1 to 80 characters: ASCII letters, digits, "_", ":" and
"-"; it must not begin or end with "-" and must not be "_" or ":".

See 'kyrix help enclaves'.
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
Create an enclave and register its administrator:
$ kyrix add-enclave tenant-1
$ kyrix add-identity -e tenant-1 --admin h1:_YSZLsxf5FFRVBEF2cHfuN8LNpKUYB62pWgMllxJCJ8
)"},
  });
}

// Manual page under "add-key". Its EXAMPLES body uses the raw-string delimiter ~ because "$(cat
// my-key.b64)" contains a closing parenthesis directly followed by a double quote, which would end
// a plain R"( literal early; R"~( ends only at )~".
std::string addKeyPage() {
  return page({
      {"NAME", "kyrix-add-key - create or import a key, or add a key version"},
      {"SYNOPSIS", "kyrix add-key [options] NAME"},
      {"DESCRIPTION", R"(
Creates the key NAME in the enclave: a new AES-256 key generated by the
server. The key never leaves the server; it is used there to encrypt,
decrypt and generate data keys. A key that exists already is refused
with "key already exists".

Keys have versions. With --version the server generates a new version
of NAME (creating the key if it does not exist yet). The new version
becomes the latest, which serves every request that names no version;
the older versions remain and still decrypt what they encrypted.

With --import, the key material KEY, 32 bytes in standard base64, is
imported as a new key instead. An import always creates a new key; it
cannot add a version. Only enclave administrators may import keys.

Key names follow the rules of enclave names: 1 to 80 characters of
ASCII letters, digits, "_", ":" and "-", not beginning or ending
with "-".
)"},
      {"OPTIONS", R"(
--version           Add a new version to the key.
--type TYPE         Key type: AES256, also the default when not given.
                    ChaCha20 keys are refused in FIPS mode.
--import KEY        Import the given key material (base64) as the key.
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"~(
$ kyrix add-key -e tenant-1 my-key
$ kyrix add-key -e tenant-1 --version my-key

Import key material kept in a file, so that it stays out of the shell
history:
$ kyrix add-key -e tenant-1 --import "$(cat my-key.b64)" imported-key
)~"},
  });
}

// Manual page under "add-identity". The privilege list aligns its continuation lines with spaces
// under the description column, and page preserves that after its tab. The four examples each show
// one form: the default User, --admin, --tag with a KEY:VALUE pair, and --service.
std::string addIdentityPage() {
  return page({
      {"NAME", "kyrix-add-identity - register identities in an enclave"},
      {"SYNOPSIS", "kyrix add-identity [options] IDENTITY..."},
      {"DESCRIPTION", R"(
Registers each IDENTITY in the enclave, one after the other; the first
failure ends the command, and identities registered before it stay.
An IDENTITY is an identity ("h1:...") or an API key ("k2:..."); for an
API key its identity is registered, the key itself is never sent. At
least one IDENTITY is needed: create an API key with 'kyrix identity'.

The privilege of a new identity:
  User     (default) may do what the policy assigned to it allows,
           and nothing before a policy is assigned ('kyrix set-policy').
  Admin    (--admin) may do everything within the enclave.
A service account (--service) belongs to the identity that creates it:
it is a User that is deleted together with its creator. It starts
without a policy and receives its creator's policy whenever a policy
is assigned to the creator ('kyrix set-policy'). Its creator must be
registered in the enclave and must not be a service account itself.

Tags (--tag KEY:VALUE) describe an identity; at most 32, keys up to 64
and values up to 256 characters of ASCII letters, digits, "-", "_",
"." and "/". The value is everything after the first ":".

Registering an identity that exists already replaces it: its policy
and its service accounts are gone afterwards.
)"},
      {"OPTIONS", R"(
--admin             Register the identities as enclave administrators.
--service           Register the identities as service accounts of the
                    calling identity. Cannot be combined with --admin.
--tag KEY:VALUE     Add a tag; repeatable, or several separated by ",".
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix add-identity -e tenant-1 h1:PQ7QrNp8v6aCKJd-zMMULr5D6Kuwg7gOvtKuR9Uv3wQ
$ kyrix add-identity -e tenant-1 --admin h1:_YSZLsxf5FFRVBEF2cHfuN8LNpKUYB62pWgMllxJCJ8
$ kyrix add-identity -e tenant-1 --tag team:payments h1:oyPHaaulcs2mqEuIPhzziRY0A0fxyz1CNBmBtzuB2D0
$ kyrix add-identity -e tenant-1 --service h1:_QSYwSlfAmqqvqQykmj4p9jrCSBxd8_buhq43-ZLY5M
)"},
  });
}

// Manual page under "rm", for rmCmd in admin.cpp. Its SYNOPSIS and OPTIONS list -k but no -a, and
// DESCRIPTION points to 'kyrix edit HOST:PORT --rm ID' for the case of a removed leader. The exact
// key "rm" wins over rm-enclave and rm-key in the help lookup.
std::string rmPage() {
  return page({
      {"NAME", "kyrix-rm - remove a node from the cluster"},
      {"SYNOPSIS", "kyrix rm [-k] HOST:PORT"},
      {"DESCRIPTION", R"(
Removes the server at HOST:PORT from the cluster. Only the cluster
administrator may change the cluster. The command always authenticates
with the API key in QUEXA_KMS_API_KEY.

The removed server no longer receives changes or heartbeats; stop it.
It can join a cluster again only when its "cluster.json" lists nothing
but itself, for example when it starts with a fresh data directory.

When the removed server is the current leader, it shuts down, and the
remaining nodes cannot elect a new leader until its ID is taken out of
their definitions: run 'kyrix edit HOST:PORT --rm ID' for each of them.
)"},
      {"OPTIONS", R"(
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix rm 10.1.2.4:7373
)"},
  });
}

// Manual page under "rm-enclave". Its account of one-by-one deletion describes rmEnclaveCmd in
// enclave.cpp: one DeleteEnclave request per name in argument order, stopping at the first error
// without undoing earlier deletions. Any change to that loop, such as batching the requests, would
// make this text wrong.
std::string rmEnclavePage() {
  return page({
      {"NAME", "kyrix-rm-enclave - delete enclaves"},
      {"SYNOPSIS", "kyrix rm-enclave [options] NAME..."},
      {"DESCRIPTION", R"(
Deletes each enclave NAME, one after the other, with all its keys,
policies and identities. The first failure ends the command; enclaves
deleted before it stay deleted. Only the cluster administrator may
delete enclaves.

Deleting an enclave destroys its keys: whatever was encrypted under
them cannot be decrypted any more, unless the enclave is brought back
from a backup.
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix rm-enclave tenant-1
$ kyrix rm-enclave tenant-2 tenant-3
)"},
  });
}

// Manual page under "rm-key". Its OPTIONS give 0 as the default of --version, meaning the latest
// version, and allow --all only with a --version of 0. The three examples show the default, an
// explicit version and --all.
std::string rmKeyPage() {
  return page({
      {"NAME", "kyrix-rm-key - delete a key or one of its versions"},
      {"SYNOPSIS", "kyrix rm-key [options] NAME"},
      {"DESCRIPTION", R"(
Deletes one version of the key NAME in the enclave: the version given
with --version, or the latest version. When the latest version is
deleted, the highest remaining version becomes the latest; version
numbers are never reused. A key whose last version is deleted is
removed. With --all the key is deleted with all its versions.

Whatever was encrypted under a deleted version cannot be decrypted
any more.
)"},
      {"OPTIONS", R"(
--version N         Delete version N. Default 0, the latest version.
--all               Delete all versions. Cannot be combined with a
                    --version other than 0.
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix rm-key -e tenant-1 my-key
$ kyrix rm-key -e tenant-1 --version 2 my-key
$ kyrix rm-key -e tenant-1 --all my-key
)"},
  });
}

// Manual page under "ls". The sample table is indented four spaces inside DESCRIPTION, and its
// offline row shows the "----" placeholder the text describes. page puts its tab in front of those
// four spaces, so the table sits one level deeper than the prose.
std::string lsPage() {
  return page({
      {"NAME", "kyrix-ls - list the cluster's nodes"},
      {"SYNOPSIS", "kyrix ls [options]"},
      {"DESCRIPTION", R"(
Lists the nodes of the cluster, sorted by ID: the node ID, whether the
node is online or offline, its role (Leader, Follower or Candidate),
its uptime and its host address. For an offline node, role and
uptime are shown as "----". Only the cluster administrator may list
the nodes.

    Node Status  Role     Uptime      Host
       0 online  Leader   26h4m12s    10.1.2.3:7373
       1 online  Follower 26h3m58s    10.1.2.4:7373
       2 offline ----     ----        10.1.2.5:7373
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
-k, --insecure     Skip server certificate verification.
-h, --help         Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix ls
)"},
  });
}

// Manual page under "ls-key". Its SYNOPSIS takes an optional PREFIX, the same shape as the
// zero-to-one positional bound of lsEnclaveCmd in enclave.cpp. The sample rows under Date Created
// show both forms the text describes: the time of day and the year.
std::string lsKeyPage() {
  return page({
      {"NAME", "kyrix-ls-key - list keys"},
      {"SYNOPSIS", "kyrix ls-key [options] [PREFIX]"},
      {"DESCRIPTION", R"(
Lists the keys of the enclave whose names begin with PREFIX, or all
keys, in name order. Each row shows the type, the creation date and
the name of the key's latest version. The date shows the time of day
for keys created this year and the year for older ones. An empty
listing prints nothing.

A PREFIX is plain text, up to 80 ASCII letters, digits, "-", "_" and
":"; it has no wildcards.

    Type     Date Created Name
    AES256   05 Mar 14:30 app-one
    AES256   17 Nov 2023  app-two
)"},
      {"OPTIONS", R"(
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix ls-key -e tenant-1
$ kyrix ls-key -e tenant-1 app-
)"},
  });
}

// Manual page under "get-policy". The raw string lets the JSON sample keep its double quotes
// unescaped, and its four-space nesting survives the added tab. The sample shows both shapes a
// rule value can take, a single pattern string and an array of patterns, and the text states the
// order of evaluation: deny, then allow, then refuse.
std::string getPolicyPage() {
  return page({
      {"NAME", "kyrix-get-policy - print a policy"},
      {"SYNOPSIS", "kyrix get-policy [options] NAME..."},
      {"DESCRIPTION", R"(
Prints each policy NAME of the enclave: its name, creation date and
creator, followed by its rules in JSON, in the format that
'kyrix add-policy' reads:

    Name    app-access
    Date    2024-05-01 10:15:00
    Owner   h1:_YSZLsxf5FFRVBEF2cHfuN8LNpKUYB62pWgMllxJCJ8
    {
        "allow": {
            "KEY:DECRYPT": "app-*",
            "KEY:ENCRYPT": [
                "app-*",
                "shared"
            ]
        },
        "deny": {
            "KEY:DECRYPT": "app-secret"
        }
    }

"allow" and "deny" map API command names to key-name patterns; a
pattern ending in "*" matches every name that begins with the rest.
A request is refused when a deny rule matches, allowed when an allow
rule matches, and refused otherwise.

With --json only the rules of each policy are printed.
)"},
      {"OPTIONS", R"(
--json              Print the rules in JSON only.
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix get-policy -e tenant-1 app-access
$ kyrix get-policy -e tenant-1 --json app-access > app-access.json
)"},
  });
}

// Manual page under "get-identity". The sample block lists the fields in the order the text names
// them. The Tags row continues onto a second line aligned with spaces under the first tag, which
// page keeps after its tab.
std::string getIdentityPage() {
  return page({
      {"NAME", "kyrix-get-identity - print an identity"},
      {"SYNOPSIS", "kyrix get-identity [options] IDENTITY..."},
      {"DESCRIPTION", R"(
Prints each IDENTITY ("h1:...") registered in the enclave: its
privilege (marked "[service account]" for a service account), its
assigned policy, creation date and creator, the number of its service
accounts when it has any, and its tags.

    Identity     h1:oyPHaaulcs2mqEuIPhzziRY0A0fxyz1CNBmBtzuB2D0
    Privilege   User
    Policy      app-access
    Date        2024-05-01 10:20:00
    Owner       h1:_YSZLsxf5FFRVBEF2cHfuN8LNpKUYB62pWgMllxJCJ8
    Tags        env  : prod
                team : payments
)"},
      {"OPTIONS", R"(
--json              Print the result in JSON format.
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix get-identity -e tenant-1 h1:oyPHaaulcs2mqEuIPhzziRY0A0fxyz1CNBmBtzuB2D0
)"},
  });
}

// Manual page under "set-policy". SYNOPSIS takes exactly two positionals, POLICY first and then
// IDENTITY, and the single example follows that order. The text limits assignment to identities of
// privilege User, the privileges explained on the add-identity page.
std::string setPolicyPage() {
  return page({
      {"NAME", "kyrix-set-policy - assign a policy to an identity"},
      {"SYNOPSIS", "kyrix set-policy [options] POLICY IDENTITY"},
      {"DESCRIPTION", R"(
Assigns the policy POLICY to the identity IDENTITY ("h1:...") in the
enclave, replacing the policy assigned before. The identity's service
accounts receive the policy too. Policies apply to identities of
privilege User only: an Admin, or a service account itself, cannot be
given a policy. Both the policy and the identity must exist.

Only enclave administrators and the cluster administrator may assign
policies.
)"},
      {"OPTIONS", R"(
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix set-policy -e tenant-1 app-access h1:oyPHaaulcs2mqEuIPhzziRY0A0fxyz1CNBmBtzuB2D0
)"},
  });
}

// Manual page under "keygen". Its -v, --version N selects a key version for this command and is
// separate from the tool-level -v, --version in kToolUsage. The last example passes the ciphertext
// to decrypt in double quotes, so it reaches that command as one argument.
std::string keygenPage() {
  return page({
      {"NAME", "kyrix-keygen - generate a data key"},
      {"SYNOPSIS", "kyrix keygen [options] NAME"},
      {"DESCRIPTION", R"(
Asks the server for a new 32-byte data key, encrypted under the key
NAME of the enclave, and prints the data key in plain form (base64)
and encrypted ("v", the key version, ":" and the ciphertext in base64):

    Plaintext   0tIEoxPCIezpZGXh4p1Qdn6BbvU2bswQtdNwYks3bLk=
    Ciphertext  v1:y+f3iNHf7r591AThZqgi+HcB8DB+2z9zDhudqG2V7xoI9VMq+E2O...

(the ciphertext is shortened here). Encrypt data with the plain data
key, then forget it, and store the encrypted data key with the data;
'kyrix decrypt NAME CIPHERTEXT' recovers the plain data key later.
The plain data key is a secret.
)"},
      {"OPTIONS", R"(
-v, --version N     Use version N of the key. Default 0, the latest.
--json              Print the result in JSON format.
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
-a, --api-key KEY   API key to authenticate to the KMS cluster. Default
                    the value of QUEXA_KMS_API_KEY.
-k, --insecure      Skip server certificate verification.
-h, --help          Print command line options.
)"},
      {"EXAMPLES", R"(
$ kyrix keygen -e tenant-1 my-key
$ kyrix keygen -e tenant-1 -v 2 my-key

Recover the plain data key from the encrypted one:
$ kyrix decrypt -e tenant-1 my-key "$ENCRYPTED_DATA_KEY"
)"},
  });
}

// Concept page under "enclaves", with no SYNOPSIS section. helpUsage in help.cpp lists this topic
// as "enclave", which is not a key but a prefix only of "enclaves", so help resolves it to this
// page. The four commands it lists are the ones defined in enclave.cpp.
std::string enclavesPage() {
  return page({
      {"NAME", "enclaves - namespace isolation and multi-tenancy"},
      {"DESCRIPTION", R"(
An enclave is an isolated namespace within a KMS cluster. Each enclave
has its own keys, policies and identities, stored under its own
enclave key; nothing is shared between enclaves, so they separate
tenants, applications or environments from each other. The number of
enclaves is limited only by the servers' storage.

Identities act with one of three privileges:
  SysAdmin  The cluster administrator: may do everything in the whole
            cluster. Only the SysAdmin manages enclaves and the cluster
            itself (nodes, backups, logs, profiling).
  Admin     An enclave administrator: may do everything within its
            enclave.
  User      May do within its enclave what its policy allows.

Commands that work within an enclave take the enclave from the
-e/--enclave option, or from QUEXA_KMS_ENCLAVE when it is not given.

Enclaves are managed with:
  add-enclave    Create an enclave.
  rm-enclave     Delete enclaves with everything in them.
  ls-enclave     List enclaves.
  stat-enclave   Print enclave status.
)"},
      {"OPTIONS", R"(
-e, --enclave NAME  Operate within an enclave. Default the value of
                    QUEXA_KMS_ENCLAVE.
)"},
      {"EXAMPLES", R"(
$ kyrix add-enclave tenant-1
$ kyrix add-identity -e tenant-1 --admin h1:_YSZLsxf5FFRVBEF2cHfuN8LNpKUYB62pWgMllxJCJ8
$ export QUEXA_KMS_ENCLAVE=tenant-1
$ kyrix add-key my-key
$ kyrix ls-enclave
)"},
  });
}

// Concept page under "iam", also without a SYNOPSIS. The API key and identity shown as a pair in
// DESCRIPTION are reused in EXAMPLES, so the examples follow on from the text, from generating a
// key to assigning a policy.
std::string iamPage() {
  return page({
      {"NAME", "iam - identity and access management"},
      {"DESCRIPTION", R"(
Clients authenticate by proving that they hold a private key, in a
mutual TLS handshake with the server. The server knows a client by the
identity of the matching public key, its fingerprint, for example:

    h1:nDihXc9bHrk94YGPA3zYq4NvODC5pL5sI85qlnRCmck

This has three benefits: only the client ever holds its secret, since
the server sees nothing but the public key; all traffic is always
encrypted; and clients use keys rather than passwords chosen by
people.

API keys are the recommended form of key pair. An API key is a private
key in text form; the tool makes a short-lived client certificate for
it on every connection. 'kyrix identity' generates an API key and
computes its identity, for example:

    API key    k2:BDpzjN85nluSPjBH-ikrbAOLCE9aFTujdlzZThF8RJ8
    Identity   h1:nDihXc9bHrk94YGPA3zYq4NvODC5pL5sI85qlnRCmck

Keep API keys secret; identities can be shared. Administrators grant
access by registering identities ('kyrix add-identity') and assigning
policies to them ('kyrix set-policy'); see 'kyrix help enclaves'.

Client commands authenticate with the API key of the -a/--api-key
option, or with QUEXA_KMS_API_KEY when it is not given.
)"},
      {"OPTIONS", R"(
-a, --api-key KEY  API key to authenticate to the KMS cluster. Default
                   the value of QUEXA_KMS_API_KEY.
)"},
      {"EXAMPLES", R"(
$ kyrix identity
$ export QUEXA_KMS_API_KEY=k2:BDpzjN85nluSPjBH-ikrbAOLCE9aFTujdlzZThF8RJ8
$ kyrix identity $QUEXA_KMS_API_KEY
$ kyrix add-identity -e tenant-1 h1:nDihXc9bHrk94YGPA3zYq4NvODC5pL5sI85qlnRCmck
$ kyrix set-policy -e tenant-1 app-access h1:nDihXc9bHrk94YGPA3zYq4NvODC5pL5sI85qlnRCmck
)"},
  });
}

}  // namespace

// Every page is built once, on the first call, into a function-local static map. C++ makes that
// initialisation thread-safe, and the returned reference stays valid for the rest of the program.
const std::map<std::string, std::string>& HelpTopics() {
  // Each key is the word that 'kyrix help' matches. A page function not entered here cannot be
  // reached, so a new page needs its own entry. A duplicate key would keep only one of its pages.
  static const std::map<std::string, std::string> topics = {
      {"all", allPage()},
      {"server", serverPage()},
      {"env", envPage()},
      {"identity", identityPage()},
      {"pprof", pprofPage()},
      {"logs", logsPage()},
      {"backup", backupPage()},
      {"restore", restorePage()},
      {"add", addPage()},
      {"add-enclave", addEnclavePage()},
      {"add-key", addKeyPage()},
      {"add-identity", addIdentityPage()},
      {"rm", rmPage()},
      {"rm-enclave", rmEnclavePage()},
      {"rm-key", rmKeyPage()},
      {"ls", lsPage()},
      {"ls-key", lsKeyPage()},
      {"get-policy", getPolicyPage()},
      {"get-identity", getIdentityPage()},
      {"set-policy", setPolicyPage()},
      {"keygen", keygenPage()},
      {"enclaves", enclavesPage()},
      {"iam", iamPage()},
  };
  return topics;
}

}  // namespace kyrix::cli
