// The certcache tool run as an operator runs it: one walk along certificates' roads, with the
// openssl tool as the authority and as an outside reader, every source of passwords, and bad
// input that must each end in its exit status, one line of the tool's own and no change.
#include <openssl/core_names.h>
#include <unistd.h>

#include <regex>
#include <string_view>

#include "crypto/certstorewatcher.h"
#include "support/storetest.h"

namespace tavik {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using M = ::testing::Matcher<std::string>;

const std::string kSecret = "Sesame-4711", kPass = "--passin pass:" + kSecret;
const std::string kSign =
    "!openssl x509 -req -CA ca.crt -CAkey ca.key -CAcreateserial -days 9 -in ";
const std::string kTime = "20[0-9-]{8}T[0-9:]{8}Z";
// An authority built on Python's cryptography: loads the request, checks its signature, issues
// what it asks for.
const std::string kPythonAuthority =
    "import datetime as d, sys\nfrom cryptography import x509\nfrom cryptography.hazmat.primitives "
    "import hashes, serialization as s\nr = x509.load_pem_x509_csr(open(sys.argv[1], "
    "'rb').read())\n"
    "ca = x509.load_pem_x509_certificate(open('ca.crt', 'rb').read())\nassert "
    "r.is_signature_valid\n"
    "b = x509.CertificateBuilder(r.subject, ca.subject, r.public_key(), "
    "x509.random_serial_number(), "
    "d.datetime.utcnow(), d.datetime.utcnow() + d.timedelta(days=9))\nfor e in r.extensions: b = "
    "b.add_extension(e.value, e.critical)\nk = s.load_pem_private_key(open('ca.key', 'rb').read(), "
    "None)\nprint(b.sign(k, hashes.SHA256()).public_bytes(s.Encoding.PEM).decode(), end='')\n";

class ToolTest : public test::StoreTest {
 protected:
  // Runs `certcache --store root ARGS` in the temporary directory, with `input` on standard
  // input; "!COMMAND" runs the shell command instead, where "c" stands for the tool.
  int run(const std::string& args, const std::string& input = "") {
    test::writeFile(dir_ + "/io/in", input);
    const std::string command = args[0] == '!' ? args.substr(1) : "c --store root " + args;
    const std::string names = "C=root/user/al_at_x.crt K=root/user/al_at_x.key P=pass:" + kSecret +
                              " B=" CERTCACHE_BINARY " X=" CERTCACHE_COMPLETION " E=" EXAMPLES_DIRECTORY;
    const int status = test::shell("cd " + test::quote(dir_) + " && c() { env -u CERTCACHE_STORE " +
                                       CERTCACHE_BINARY " \"$@\"; } && " + names + " && { " +
                                       command + "; } <io/in 2>io/err",
                                   &out_);
    err_ = test::readFile(dir_ + "/io/err");
    return status;
  }
  std::string out_, err_;
};

// A step: the arguments, the exit status, and standard output: exactly, or "~" and a regular
// expression, or "*" for anything. When the step fails, standard output is empty, the store is
// unchanged and `out` is in the last line of standard error, the tool's own. Then standard input,
// or "@" and a file.
struct Step {
  std::string args;
  int status;
  std::string out, input = "";
};

TEST_F(ToolTest, WalksCertificatesRoadsAndRefusesBadInput) {
  test::shell("rm -r " + test::quote(root_) + " && cd " + test::quote(dir_) + " && printf '" +
              kSecret +
              "\\r\\nmore\\n' >pw && printf 'pw\\0x\\n' >pw-nul && echo >pw-empty && mkdir d");
  put({"2:z_at_x.crt", "2:z_at_x.key=key:0:" + kSecret, "2:al-2026.crt=email:al@x"});
  // In the shell, $C and $K are al@x's certificate and key, and $P the password.
  // clang-format off
  const std::vector<Step> walk = {
    {"!umask 0 && c --store root " + kPass + " self-signed --key legacy --email al@x", 0,
     "made a key and a self-signed certificate for al@x\n"},
    {"!stat -c %a root root/user $K $C", 0, "700\n700\n600\n600\n"},
    {"!openssl x509 -noout -text -in $C | grep -o -e 'Version: [0-9]*' -e 'sha[0-9]*WithRSA' "
     "-e 'Key: ([0-9]* bit)' | sort -u && openssl asn1parse -in $C | grep -c 'TIME\\|UTF8'", 0,
     "Key: (1024 bit)\nVersion: 1\nsha256WithRSA\n4\n"},
    {"!head -1 $K && openssl asn1parse -in $K | grep -o des-ede3-cbc && [ \"$(openssl x509 "
     "-noout -modulus -in $C)\" = \"$(openssl rsa -noout -modulus -passin $P -in $K)\" ] && ! "
     "openssl pkey -in $K -passin pass:bad >/dev/null 2>&1", 0,
     "-----BEGIN ENCRYPTED PRIVATE KEY-----\ndes-ede3-cbc\n"},
    {"!export PW=" + kSecret + " && c --store root --log trace --passin env:PW self-signed "
     "--email b@x", 0, "*"},
    {"list", 0, "al@x\nb@x\n"},
    {"list --long", 0, "al@x\tal_at_x\nb@x\tb_at_x\n"},
    {"list --long --json", 0, "~\\[\n  \\{\n    \"id\": \"al@x\",\n    \"base_name\": \"al_at_x\""
     "\n.*"},
    {"files al_at_x", 0, "certificate: root/user/al_at_x.crt\nkey: root/user/al_at_x.key\n"},
    {"show al@x", 0, "~id: al@x\nbase_name: al_at_x\nsubject: CN=al@x\nissuer: CN=al@x\n"
     "serial: 01\npublic_key: RSA 1024\nsignature: sha256WithRSAEncryption\ncrl_distribution_points: \nnot_before: 2010-01-01T00:00:00Z\nnot_after: 2037-01-01T00:00:00Z\n"
     "expired: false\nnot_yet_valid: false\nsha256: [0-9a-f]{64}\nhas_key: false\n"},
    {"show b@x --json --log trace " + kPass, 0, "~\\{\n  \"id\": \"b@x\",\n  \"base_name\": "
     "\"b_at_x\",\n  \"subject\": \"CN=b@x\",\n.*\n  \"has_key\": true\n\\}\n"},
    {"!openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -subj /CN=CA 2>&1", 0,
     "*"},
    // With the defaults: a pair that authenticates its holder to a TLS server at the default
    // security level and signs mail; a request today's authorities take; pairs for one address
    // that a certificate database holds side by side.
    {"!c --store tls " + kPass + " self-signed --email tls@x >/dev/null && (sleep 9 | openssl "
     "s_server -accept 127.0.0.1:0 -naccept 1 -cert ca.crt -key ca.key -Verify 1 "
     "-verify_return_error -CAfile tls/user/tls_at_x.crt -www >srv 2>&1 &) && for i in $(seq 90); "
     "do grep -q ACCEPT srv && break; sleep 0.1; done && printf 'GET / HTTP/1.0\r\n\r\n' | "
     "openssl s_client -connect 127.0.0.1:$(sed -n 's/^ACCEPT .*://p' srv) -cert "
     "tls/user/tls_at_x.crt -key tls/user/tls_at_x.key -pass $P -quiet 2>/dev/null | grep -a -e "
     "'Verify return' -e '^Client cert' && echo hi | openssl cms -sign -signer tls/user/tls_at_x.crt "
     "-inkey tls/user/tls_at_x.key -passin $P | openssl cms -verify -CAfile tls/user/tls_at_x.crt "
     "2>&1", 0, "    Verify return code: 0 (ok)\nClient certificate\nhi\r\nCMS Verification "
     "successful\n"},
    {"!c --store tls " + kPass + " request --email py@x --out py.csr && python3 -c \"" +
     kPythonAuthority + "\" py.csr >py.crt && c --store tls " + kPass + " install py.crt && c "
     "--store tls show py@x | grep -e ^public -e ^sig", 0, "wrote the certificate request for py@x "
     "to py.csr\ninstalled the certificate\npublic_key: RSA 3072\nsignature: "
     "sha256WithRSAEncryption\n"},
    {"!mkdir nss && certutil -N -d sql:nss --empty-password && for i in 1 2; do c --store tls " +
     kPass + " self-signed --overwrite --email n@x >/dev/null && c --store tls " + kPass +
     " export n@x --out n.p12 >/dev/null && pk12util -i n.p12 -d sql:nss -W " + kSecret + " || "
     "exit 1; done; certutil -L -d sql:nss -n n@x -a | grep -c BEGIN", 0, "pk12util: PKCS12 IMPORT "
     "SUCCESSFUL\npk12util: PKCS12 IMPORT SUCCESSFUL\n2\n"},
    // A change reaches the disk in its order: the new files, then the record, then the renames.
    // (LeakSanitizer cannot work under ptrace; ThreadSanitizer unlinks a file of its own.)
    {"!t=$(mktemp -d) && cd $t && $B --store s " + kPass + " self-signed --key ec:P-256 --email "
     "s@x >/dev/null && ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0 strace -y -e "
     "trace=fsync,rename,unlink -o trace $B --store s " + kPass +
     " self-signed --key ec:P-256 --email s@x --overwrite >/dev/null; sed -E \"/tsan[.]/d; s#$t/##g; "
     "s/[0-9]+<|>| *= 0$//g; s/staging-[A-Za-z0-9]{6}/staging-R/g\" trace; cd / && rm -r $t", 0,
     "fsync(s/.certcache-staging-R/user/s_at_x.key)\nfsync(s/.certcache-staging-R/user/s_at_x.crt)"
     "\nfsync(s/.certcache-staging-R)\nfsync(s/.certcache-staging-R/user)\nfsync(s/.certcache-"
     "staging-R/intent)\nrename(\"s/.certcache-staging-R/intent\", \"s/.certcache-intent\")\n"
     "fsync(s)\nrename(\"s/.certcache-staging-R/user/s_at_x.key\", \"s/user/s_at_x.key\")\n"
     "rename(\"s/.certcache-staging-R/user/s_at_x.crt\", \"s/user/s_at_x.crt\")\nfsync(s/"
     ".certcache-staging-R/user)\nfsync(s/user)\n"
     "unlink(\"s/.certcache-intent\")\nfsync(s)\n+++ exited with 0 +++\n"},
    {"--passin file:pw request --email cy@x --key legacy --out cy.csr", 0,
     "wrote the certificate request for cy@x to cy.csr\n"},
    {"--passin file:pw request --email cy@x --out cy.csr", 2, "pending since"},  // a retry
    {"!openssl req -verify -noout -text -in cy.csr 2>&1 | grep -o -e 'verify OK' -e 'Version: "
     "[0-9]*' -e 'Subject: .*' -e 'sha[0-9]*WithRSA' && [ \"$(openssl req -noout -modulus -in "
     "cy.csr)\" = \"$(openssl rsa -noout -modulus -passin $P -in root/user/cy_at_x.tpk)\" ]", 0,
     "verify OK\nVersion: 1\nSubject: emailAddress = cy@x\nsha1WithRSA\n"},
    {kSign + "cy.csr -out cy.crt 2>&1 && openssl x509 -text -in cy.crt >cy.txt", 0, "*"},
    {"!openssl req -new -newkey rsa:1024 -nodes -keyout m.key -subj /emailAddress=cy@x -out m.csr "
     "2>&1 && " + kSign.substr(1) + "m.csr -out m.crt 2>&1", 0, "*"},
    {kPass + " install m.crt", 65, "not the key of the request pending for cy_at_x"},
    {kPass + " install m.csr", 65, "holds a certificate request"},
    {kPass + " install m.key", 65, "holds a private key"},
    {"!{ cat pw && cat cy.txt; } | c --store root --passin stdin install", 0,
     "installed the certificate\n"},
    {"!c --store root show cy@x | grep -x \"sha256: $(openssl x509 -noout -fingerprint -sha256 "
     "-in cy.crt | cut -d= -f2 | tr -d : | tr A-F a-f)\"", 0, "*"},
    {"--json " + kPass + " show cy@x", 0, "~.*\"issuer\": \"CN=CA\".*"},
    {kPass + " install cy.crt", 2, "--overwrite"},
    {kPass + " request --email cy@x --out cy.csr", 2, "--overwrite"},  // cy.csr is kept
    {kSign + "cy.csr -outform DER -out cy.der 2>&1", 0, "*"},  // a re-issue for the same key
    {kPass + " install --overwrite cy.der", 0, "installed the certificate\n"},
    {"![ \"$(c --store root --passin $P show cy@x | grep serial:)\" = \"serial: $(openssl x509 "
     "-inform DER -in cy.der -noout -serial | cut -d= -f2)\" ] && c --store root --passin $P "
     "renew cy@x --out cy2.csr && " + kSign.substr(1) + "cy2.csr -out cy2.crt >/dev/null 2>&1 && "
     "cat ca.crt cy2.crt >cy2.pem", 0, "wrote the certificate request for cy@x to cy2.csr\n"},
    {kPass + " renew cy@x", 2, "pending since"}, {"list --pending", 0, "~cy_at_x\t" + kTime + "\n"},
    {"--json list --pending", 0, "~\\[\n  \\{\n    \"base_name\": \"cy_at_x\",\n    \"since\": "
     "\"" + kTime + "\"\n  \\}\n\\]\n"},
    {kPass + " install cy2.pem", 2, "--overwrite"},
    {"!c --store root --passin $P install --overwrite cy2.pem 2>&1 && c --store root list "
     "--pending", 0, "kept authority: CA\ninstalled the certificate\n"},
    {"--passin fd:5 request --email d@x --no-temp-key 5<pw >d.csr", 0, ""},
    {kSign + "d.csr -out d.crt 2>&1", 0, "*"},
    {kPass + " install", 0, "installed the certificate\n", "@d.crt"},
    {"--passin stdin request --email e@x --subject laptop --out e.csr", 0, "*", kSecret + "\n"},
    {kSign + "e.csr -outform DER 2>/dev/null | base64 -w0 >e.b64", 0, ""},
    {kPass + " install", 10, "no pending request", "@e.b64"},
    {kPass + " install --id laptop", 0, "*", "@e.b64"},
    {"!openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -passout $P -subj "
     "/CN=T/emailAddress=t@x -keyout root/user/t.key -out t.req 2>&1 && openssl x509 -req -in t.req "
     "-signkey root/user/t.key -passin $P -outform DER -out root/user/t.crt 2>&1", 0, "*"},
    {"!c --store root --passin $P --json show t@x | grep -e public_key -e signature", 0,
     "  \"public_key\": \"EC P-256\",\n  \"signature\": \"ecdsa-with-SHA256\",\n"}, {kPass + " request --email f@x", 0, "*"},
    {"cancel-request --email f@x", 0, "cancelled the pending request for f@x\n"},
    {"rename al_at_x al-2026", 0, "renamed al_at_x to al-2026\n"},
    {kPass + " self-signed --email o@x --key ec:P-384 --days 3650", 0, "*"}, {"rename o_at_x b_at_x", 2, "--overwrite"},
    {"rename --overwrite o_at_x b_at_x", 0, "renamed o_at_x to b_at_x\n"},
    {"remove o@x", 0, "removed o@x\n"},
    {"list --long", 0, "al@x\tal-2026\ncy@x\tcy_at_x\nd@x\td_at_x\ne@x\tlaptop\nt@x\tt\n"},
    {"remove t@x", 0, "*"},
    {"expiring", 20, "~cy@x\t" + kTime + "\tdue\nd@x\t" + kTime + "\tdue\ne@x\t" + kTime +
     "\tdue\n"},
    {"!cat cy.crt ca.crt | c --store root --kind ca --no-keys install --overwrite", 0, "*"},
    {"--json expiring --days 5", 0, "[]\n"}, {"--kind ca --no-keys list", 0, "CA\n"},
    // Revocation lists of the store's authority CA, made by `openssl ca`, and what is none.
    {"!printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=crl.db\\ncrlnumber=crl.n\\ndefault_md=sha256\\n"
     "default_crl_days=7\\n' >crl.cnf && : >crl.db && echo 01 >crl.n && g() { openssl ca -config "
     "crl.cnf -gencrl -keyfile ${KEY:-ca.key} -cert ${CRT:-ca.crt} \"$@\" 2>/dev/null; } && g -out l1.crl"
     " && openssl ca -config crl.cnf -keyfile ca.key -cert ca.crt -revoke cy.crt -crl_reason "
     "keyCompromise 2>/dev/null && g -out l2.crl && g -crl_lastupdate 20200101000000Z "
     "-crl_nextupdate 20200102000000Z -out l3.crl && for n in CA Nobody; do openssl req -x509 "
     "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $n.key -out $n.crt -subj /CN=$n "
     "2>/dev/null && KEY=$n.key CRT=$n.crt g -out $n.crl || exit 1; done && head -c 150 l2.crl >cut.crl "
     "&& printf '\\060\\204\\100\\000\\000\\000ab' >huge.crl && openssl crl -in l2.crl -outform DER "
     "-out l2.der && cat l2.der l2.der >twice.der", 0, ""},
    {"crl list", 0, ""}, {"crl add l1.crl", 0, "kept revocation list: CN=CA\n"},
    {"crl add l2.der", 0, "kept revocation list: CN=CA\n"},
    {"crl add l2.crl l2.der", 0, "already kept: CN=CA\nalready kept: CN=CA\n"},
    {"crl add l1.crl", 65, "l1.crl holds a revocation list of CN=CA older than the one kept"},
    {"crl add CA.crl", 65, "its signature does not verify with the key of the store's authority "
     "CN=CA"}, {"crl add Nobody.crl", 65, "the store holds no authority CN=Nobody, its issuer"},
    {"crl add cut.crl", 65, "it holds a PEM block that is broken or cut short"},
    {"crl add ca.crt", 65, "ca.crt is not a revocation list: it holds a certificate\n"},
    {"crl add huge.crl", 65, "it is cut short: it announces 1073741830 bytes and holds 8"},
    {"crl add pw", 65, "neither PEM nor DER"}, {"crl add twice.der", 65, "bytes after the revoc"},
    {"crl add l3.crl cy.csr", 65, "cy.csr is not a revocation list: it holds a PEM block labelled "
     "CERTIFICATE REQUEST"}, {"crl add l3.crl none.crl", 66, "cannot read none.crl"},
    {"crl list", 0, "~CN=CA\t" + kTime + "\t" + kTime + "\t1\n"},
    {"!c --store root crl add l3.crl 2>&1 && ls root/crl", 0, "kept revocation list: CN=CA\n"
     "certcache: crl add: warning: the revocation list of CN=CA is past its nextUpdate, "
     "2020-01-02T00:00:00Z; kept all the same\nCA.crl\n"},
    {"--json crl list", 0, "[\n  {\n    \"issuer\": \"CN=CA\",\n    \"this_update\": "
     "\"2020-01-01T00:00:00Z\",\n    \"next_update\": \"2020-01-02T00:00:00Z\",\n    "
     "\"entries\": 1,\n    \"file\": \"root/crl/CA.crl\"\n  }\n]\n"},
    // Another authority of the same name keeps its list beside, under a fingerprint.
    {"!cp CA.crt root/ca/CA2.crt && c --store root crl add CA.crl && ls root/crl && rm "
     "root/ca/CA2.crt", 0, "~kept revocation list: CN=CA\nCA-[0-9a-f]{8}[.]crl\nCA[.]crl\n"},
    {"--no-keys --json show laptop", 0, "~.*\"has_key\": false\n\\}\n"},
    {"--no-keys " + kPass + " request --email x@x", 9, "cannot do this"},
    {"--location second " + kPass + " show al@x", 100, "al@x"},
    {"--location second " + kPass + " --log debug show z@x", 0, "*"},
    {"-v --passin pass:wrong show al@x", 103, "cannot be read with this password"},
    {"--location root --location second --passin pass:wrong show al@x", 104, "is missing"},
    {"!CERTCACHE_STORE=root " CERTCACHE_BINARY " list >/dev/full", 74, "cannot write to stan"},
    {"!ln -s ../root io/certcache && export HOME=/nowhere XDG_DATA_HOME=io && c list", 0,
     "al@x\ncy@x\nd@x\ne@x\n"},
    {"!exec 9>root/.certcache.lock && flock -s 9 && CERTCACHE_LOCK_WAIT=0 c --store root list", 0,
     "al@x\ncy@x\nd@x\ne@x\n"},
    {"!exec 9>root/.certcache.lock && flock -s 9 && CERTCACHE_LOCK_WAIT=0 c --store root remove "
     "al@x", 75, "store is busy"},
    {"!exec 9>root/.certcache.lock && flock 9 && CERTCACHE_LOCK_WAIT=0 c --store root list", 75,
     "store is busy"},
    // A dead run's staging place goes, its files never taken for a change; a living run's stays.
    {"!mkdir -p root/.certcache-staging-dead/user root/.certcache-staging-live && touch "
     "root/.certcache-staging-dead/user/zz.key && { flock root/.certcache-staging-live sleep 1 & } "
     "&& sleep 0.3 && c --store root list >/dev/null && ls -A root | grep staging; wait; c --store "
     "root list >/dev/null; ls -A root root/user | grep -e staging -e zz | wc -l", 0,
     ".certcache-staging-live\n0\n"},
    // A reader of a store it may not write goes on without the lock it cannot make.
    {"!mkdir -p ro/user && cp root/user/*.crt ro/user && cp $B ro/c && chmod -R a=rX ro && chmod "
     "755 . && u=$([ $(id -u) = 0 ] && echo setpriv --reuid=65534 --regid=65534 --clear-groups); $u"
     " ro/c --store ro --no-keys list", 0, "al-2026\ncy_at_x\nd_at_x\nlaptop\n"},
    {"--help", 0, "~.*Exit status.*"}, {"--version", 0, "~certcache [0-9]+[.][0-9]+[.][0-9]+\n"},
    {"!grep '^[.]SH' ${B%/*}/certcache.1 | tr -d '\"' | cut -c5- | paste -sd,", 0, "NAME,SYNOPSIS,"
     "DESCRIPTION,COMMANDS,OPTIONS,EXIT STATUS,ENVIRONMENT,FILES,EXAMPLES,SEE ALSO\n"},
    {"!c export --help | grep -c -e '^Exit status:' -e 'a.p12$' -e 'list --long' && ! c --help | "
     "grep -q ':{'", 0, "2\n"},
    {"!PATH=${B%/*}:$PATH X=$X bash -c '. $X && t() { COMP_WORDS=(certcache \"$@\"); COMP_CWORD=$#; "
     "_certcache; echo \"${COMPREPLY[*]}\"; } && t ch && t --store root show c && t list --pe && t "
     "--kind \"\" && t renew --key ec'", 0, "check\ncy@x\n--pending\nuser ca\nec:P-256 ec:P-384\n"},
    {"!PATH=${B%/*}:$PATH X=$X bash -c '. $X && t() { COMP_WORDS=(certcache \"$@\"); COMP_CWORD=$#; "
     "_certcache; echo \"${COMPREPLY[*]}\"; } && t cr && t crl l && t crl add hu && t verify "
     "--crl-check \"\" && t --store root verify --crl-check leaf c && t verify --req'", 0,
     "crl\nlist\nhuge.crl\nall leaf off\ncy@x\n--require-crl\n"},
    // Verification, PKCS#12 both ways with the openssl tool, and a store that needs a look.
    {"verify cy@x --ca ca.crt", 0, "cy@x: OK\n"},
    {"!c --store root --json verify al@x --ca ca.crt; echo $?", 0, "{\n  \"id\": \"al@x\",\n  "
     "\"ok\": false,\n  \"reason\": \"self-signed certificate\",\n  \"revocation\": \"unknown\"\n}\n65\n"},
    {"verify cy@x --ca none.pem", 66, "cannot read"}, {"verify cy@x --ca m.key", 65, "no PEM"},
    {kPass + " export cy@x --passout pass:p12 --out cy.p12", 0,
     "wrote the certificate and key of cy@x with 1 authority to cy.p12\n"},
    {"!stat -c %a cy.p12 && openssl pkcs12 -info -noout -passin pass:p12 -in cy.p12 2>&1 | grep -o "
     "'sha256, Iteration [0-9]*\\|AES-256-CBC, Iteration [0-9]*, PRF [a-zA-Z0-9]*' | sort | uniq -c "
     "&& [ \"$(openssl pkcs12 -in cy.p12 -passin pass:p12 -nodes | openssl rsa -noout -modulus)\" = "
     "\"$(openssl x509 -noout -modulus -in root/user/cy_at_x.crt)\" ]", 0,
     "600\n      2 AES-256-CBC, Iteration 100000, PRF hmacWithSHA256\n      1 sha256, Iteration "
     "100000\n"},
    {"!c --store root --passin $P export cy@x --legacy --passout pass:p12 --out l.p12 2>&1 && openssl "
     "pkcs12 -info -nokeys -noout -passin pass:p12 -in l.p12 2>&1 | grep -o 'MAC: sha1\\|pbeWithSHA1"
     "And3-KeyTripleDES-CBC' | uniq -c", 0, "certcache: export: l.p12 is protected with Triple-DES and"
     " a SHA-1 MAC only, for software that reads nothing newer\nwrote the certificate and key of cy@x "
     "with 1 authority to l.p12\n      1 MAC: sha1\n      2 pbeWithSHA1And3-KeyTripleDES-CBC\n"},
    {"!c --store other --passin pass:p12 --passout file:pw import cy.p12 2>&1", 0,
     "kept authority: CA\nimported the certificate and key as cy_at_x\n"},
    {"!c --store other --passin $P show cy@x | grep has_key && openssl pkcs12 -export -in m.crt "
     "-inkey m.key -certfile ca.crt -passout pass:q -out m.p12 && openssl pkcs12 -export -nokeys "
     "-in m.crt -passout pass:q -out nokey.p12", 0, "has_key: true\n"},
    {"--passin pass:q import m.p12", 2, "--overwrite"}, {"--passin pass:x import m.p12", 103, "pass"},
    {"--passin pass:q import nokey.p12", 65, "no private key"},
    {"--passin pass:q import ca.crt", 65, "not a PKCS#12"},
    {"--passin pass:q --passout file:pw-empty import --overwrite m.p12", 12, "empty"},
    {"--no-keys " + kPass + " export cy@x --out x.p12", 64, "--no-keys"},
    {"--passin pass:bad export cy@x --out x.p12", 103, "password"},
    {kPass + " export nobody@x --out x.p12", 100, "nobody"}, {kPass + " export cy@x", 64, "--out"},
    {kPass + " export cy@x --out none/x.p12", 74, "cannot write none/x.p12"},
    {"!c --store other --passin pass:q --passout $P import --overwrite m.p12 2>&1 && c --store other "
     "verify cy@x --ca ca.crt", 0, "imported the certificate and key as cy_at_x\ncy@x: OK\n"},
    {"!mv other/user/cy_at_x.key k && mkdir other/user/cy_at_x.key && c --store other --passin "
     "pass:q --passout $P import --overwrite m.p12; echo $? && ls other/user && rmdir "
     "other/user/cy_at_x.key && mv k other/user/cy_at_x.key", 0, "74\ncy_at_x.crt\ncy_at_x.key\n"},
    {"--store other check --days 0", 20, "weak\tother/user/cy_at_x.crt\tRSA 1024-bit key\n"}, {"--store other --kind ca list --pending", 0, ""},
    // root -> intermediate -> leaf: the chain kept from a PKCS#7 file, shown, verified, presented
    // to a TLS server and in a signature that only the root is trusted for, exported and imported
    {"!R='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes' && printf 'basicConstraints=critical,"
     "CA:TRUE\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' >v3 && openssl req -x509 $R "
     "-keyout r.key -out r.crt -subj /CN=Root && openssl req -new $R -keyout i.key -out i.csr -subj "
     "/CN=Int && openssl x509 -req -in i.csr -CA r.crt -CAkey r.key -days 9 -extfile v3 -out i.crt "
     "&& c --store ch --passin $P request --key ec:P-256 --email h@x --out h.csr && openssl x509 "
     "-req -in h.csr -CA i.crt -CAkey i.key -days 9 -copy_extensions copy -out h.crt && openssl "
     "crl2pkcs7 -nocrl -certfile h.crt -certfile i.crt -outform DER -out h.p7b && cat h.crt i.key "
     ">hk.bad && (cat h.crt && printf -- '-----BEGIN CERTIFICATE-----\nMIIBzzCC\n-----END "
     "CERTIFICATE-----\n') >hg.bad", 0, "*"},
    {kPass + " install hk.bad", 65, "holds a private key"},
    {kPass + " install hg.bad", 65, "CERTIFICATE block that does not decode"},
    {"!c --store ch --passin $P install h.p7b 2>&1", 0, "kept authority: Int\ninstalled the "
     "certificate\n"},
    {"--store ch show h@x --chain", 0, "~.*has_key: false\n\nsubject: CN=Int\nissuer: CN=Root\n"
     "not_before: " + kTime + "\nnot_after: " + kTime + "\nsha256: [0-9a-f]{64}\nmissing: "
     "CN=Root\n"},
    {"!c --store ch verify h@x; echo $?", 0, "h@x: FAILED: unable to get local issuer "
     "certificate\n65\n"},
    {"!openssl crl2pkcs7 -nocrl -certfile r.crt | c --store ch --kind ca --no-keys install && c "
     "--store ch verify h@x && c --store ch --json show --chain h@x | grep -c -e '\"subject\"' -e "
     "'\"complete\": true'", 0, "installed the certificate\nh@x: OK\n5\n"},
    {"!(sleep 9 | openssl s_server -accept 127.0.0.1:0 -naccept 1 -cert ca.crt -key ca.key -Verify "
     "2 -verify_return_error -CAfile r.crt -www >srv2 2>&1 &) && for i in $(seq 90); do grep -q "
     "ACCEPT srv2 && break; sleep 0.1; done && $E/tls_client_example ch h@x " + kSecret + " $(sed "
     "-n 's/^ACCEPT .*://p' srv2) ca.crt 2>&1 | head -2 && echo hi | $E/cms_sign_example ch h@x " +
     kSecret + " | openssl cms -verify -CAfile r.crt 2>&1 >/dev/null", 0, "presenting h@x with 2 "
     "authorities, up to its root\nHTTP/1.0 200 ok\r\nCMS Verification successful\n"},
    {"!c --store ch --passin $P export h@x --pem --out h.pem --key-out hk.pem && grep -c BEGIN "
     "h.pem && stat -c %a hk.pem && openssl pkey -in hk.pem -passin $P -noout && openssl verify "
     "-CAfile r.crt -untrusted h.pem h.pem && c --store ch --passin $P export h@x --no-chain --out "
     "h3.p12", 0, "wrote the certificate and key of h@x with 2 authorities to h.pem and hk.pem\n3\n"
     "600\nh.pem: OK\nwrote the certificate and key of h@x to h3.p12\n"},
    {"!openssl pkcs12 -export -in h.crt -inkey ch/user/h_at_x.key -passin $P -certfile i.crt "
     "-passout pass:q -out h.p12 && c --store ch2 --passin pass:q --passout $P import h.p12 2>&1 && "
     "c --store ch2 --passin $P export h@x --out h2.p12 && mkdir nss2 && certutil -N -d sql:nss2 "
     "--empty-password && pk12util -i h2.p12 -d sql:nss2 -W " + kSecret + " && certutil -A -d "
     "sql:nss2 -n r -t CT,, -i r.crt && certutil -V -d sql:nss2 -n h@x -u C", 0, "kept authority: "
     "Int\nimported the certificate and key as h_at_x\nwrote the certificate and key of h@x with 1 "
     "authority to h2.p12\npk12util: PKCS12 IMPORT SUCCESSFUL\ncertutil: certificate is valid\n"},
    {"!c --store chk --passin $P self-signed --key legacy --email k@x && c --store chk --passin $P "
     "request --key legacy --email q@x >/dev/null && openssl req -new -newkey rsa:1024 -nodes -keyout chk/user/x.key -subj "
     "/emailAddress=x@x -out x.csr 2>&1 && openssl x509 -req -CA ca.crt -CAkey ca.key -set_serial 7 "
     "-days -1 -sha1 -in x.csr -out chk/user/x.crt 2>&1 && cd chk/user && touch -d @0 q_at_x.tpk && chmod "
     "640 k_at_x.key q_at_x.tpk && cp k_at_x.key orphan.key && cp x.key k2.key && cp k_at_x.crt "
     "k2.crt && cp k2.crt nokey.crt && cp ../../ca.crt . && : >empty.crt && for i in 9999 10000; do "
     "openssl pkcs8 -topk8 -v2 aes256 -iter $i -in x.key -passout $P -out i$i.key; done && openssl "
     "rsa -in x.key -des3 -traditional -passout $P -out t.key 2>&1 && chmod 600 i* t.key", 0, "*"},
    {"--store chk --passin file:pw check --days 5000", 20,
     "~unreadable\tchk/user/ca.crt\tnot a certificate of this kind; the user filter passes it over\n"
     "unreadable\tchk/user/empty.crt\tthe certificate file is empty\n"
     "orphan-key\tchk/user/i10000.key\ta key without its certificate\n"
     "weak\tchk/user/i9999.key\tkey file protected with 9999 PBKDF2 iterations\n"
     "orphan-key\tchk/user/i9999.key\ta key without its certificate\n"
     "due\tchk/user/k2.crt\texpires on 2037-01-01T00:00:00Z\nweak\tchk/user/k2.crt\tRSA 1024-bit key\n"
     "weak\tchk/user/k2.key\tkey file not encrypted\n"
     "mismatch\tchk/user/k2.key\tthe key is not the certificate's\n"
     "due\tchk/user/k_at_x.crt\texpires on 2037-01-01T00:00:00Z\n"
     "weak\tchk/user/k_at_x.crt\tRSA 1024-bit key\n"
     "mode\tchk/user/k_at_x.key\tmode 0640: group or others may read or change it\n"
     "weak\tchk/user/k_at_x.key\tkey file encrypted with Triple-DES and protected with 2048 PBKDF2 "
     "iterations\n"
     "due\tchk/user/nokey.crt\texpires on 2037-01-01T00:00:00Z\n"
     "weak\tchk/user/nokey.crt\tRSA 1024-bit key\n"
     "no-key\tchk/user/nokey.crt\ta certificate without its key\n"
     "mode\tchk/user/orphan.key\tmode 0640: group or others may read or change it\n"
     "weak\tchk/user/orphan.key\tkey file encrypted with Triple-DES and protected with 2048 PBKDF2 "
     "iterations\n"
     "orphan-key\tchk/user/orphan.key\ta key without its certificate\n"
     "mode\tchk/user/q_at_x.tpk\tmode 0640: group or others may read or change it\n"
     "weak\tchk/user/q_at_x.tpk\tkey file encrypted with Triple-DES and protected with 2048 PBKDF2 "
     "iterations\n"
     "stale-request\tchk/user/q_at_x.tpk\ta request pending since 1970-01-01T00:00:00Z\n"
     "weak\tchk/user/t.key\tkey file encrypted with Triple-DES and protected with one MD5 round of "
     "traditional PEM encryption\norphan-key\tchk/user/t.key\ta key without its certificate\n"
     "expired\tchk/user/x.crt\texpired on " + kTime + "\n"
     "weak\tchk/user/x.crt\tRSA 1024-bit key, signed with SHA-1\n"
     "chain\tchk/user/x.crt\tissued by CN=CA, which the store does not hold\n"
     "weak\tchk/user/x.key\tkey file not encrypted\n"},
    {"!c --store chk check | cut -f1 | sort | uniq -c | tr -s ' ' && c --store chk --json check "
     "--days 1 | head -6", 0, " 1 chain\n 1 expired\n 3 mode\n 1 no-key\n 4 orphan-key\n 1 stale-request\n"
     " 2 unreadable\n 11 weak\n[\n  {\n    \"kind\": \"unreadable\",\n    \"path\": "
     "\"chk/user/ca.crt\",\n    \"what\": \"not a certificate of this kind; the user filter passes "
     "it over\"\n  },\n"},
    // Bad input.
    {"list --pasin=pass:" + kSecret, 64, "argument was not expected: --pasin=pass:(hidden)"},
    {"--passin pas:" + kSecret + " show al@x", 64, "--passin takes"}, {"", 64, "is required"},
    {"frobnicate", 64, "unknown command 'frobnicate'"}, {"list --colour", 64, "--colour"},
    {"show", 64, "ID is required"}, {"--kind ab list", 64, "ab"}, {"rename . x", 64, "base name"},
    {"--passin pass:pw self-signed", 64, "--email is required"},
    {"--passin pass:pw self-signed --email b@x --key rsa:1024", 64, "rsa:1024 not in"},
    {"--passin pass:pw request --email b@x --key ec:P-521", 64, "ec:P-521"},
    {"--passin pass:pw self-signed --email b@x --days 0", 64, "0 not in range 1 to 3650"},
    {"--passin pass:pw self-signed --email b@x --days 3651", 64, "3651"},
    {"--passin pass:pw self-signed --email b@x --key legacy --days 9", 64, "cannot go with --key"},
    {"--passin pass:pw request --email b@x --days 9", 64, "--days"}, {"expiring --days x", 64, "x"},
    {"files user/al-2026", 64, "base name"}, {"rename al-2026 ..", 64, "base name"},
    {"--passin file:d self-signed --email b@x", 66, "password"},
    {"--passin file:none self-signed --email b@x", 66, "cannot read the password file"},
    {"--passin env:CERTCACHE_TEST_UNSET self-signed --email b@x", 66, "not set"},
    {"--passin fd:x self-signed --email b@x", 64, "fd:"}, {"self-signed --email b@x", 64, "needs"},
    {"--passin secret self-signed --email b@x", 64, "--passin takes"},
    {"--passin file:pw-empty self-signed --email b@x", 12, "password is empty"},
    {"--passin file:pw-nul request --email b@x", 64, "NUL"}, {"--store io/in list", 74, "not a d"},
    {"--store io/in --passin pass:pw self-signed --email b@x", 74, "not a directory"},
    {"remove nobody@x", 4, "identifier"}, {"files nobody", 6, "does not exist"},
    {"--passin pass:bad install cy.crt", 103, "cannot be read with this password"},
    {kPass + " install none.crt", 66, "cannot read"}, {"cancel-request --email cy@x", 11, "pend"},
    {kPass + " install", 65, "not a certificate", "-----BEGIN CERTIFICATE-----\nAA==\n"},
    {kPass + " self-signed --email noatsign", 64, "address"}, {"files ''", 64, "base name"},
    {"--kind ca " + kPass + " self-signed --email ca@x", 64, "user certificates only"},
    {kPass + " request --email a@b@x", 64, "address"}, {"cancel-request --email x@", 64, "address"},
    {kPass + " request --email '@x'", 64, "address"}, {kPass + " request --email 'a b@x'", 64, "@"},
    {kPass + " request --email \"$(printf 'a\\tb@x')\"", 64, "address"},
    {"--store root/nowhere list", 66, "store root"}, {"--store root/nowhere expiring", 66, "root"},
    {"crl", 64, "A subcommand is required"}, {"crl add", 64, "FILE is required"},
    {"--location root/nowhere list", 66, "the location root/nowhere does not exist"},
    {"rename cy_at_x d_at_x", 2, "exists and would be replaced"},
    {"--passin pass:pw self-signed --email cy@x", 2, "--overwrite"},
  };  // clang-format on
  for (const Step& step : walk) {
    const bool failed = step.status != 0 && step.status != 20;
    const auto has = [&step](const char* text) {
      return step.args.find(text) != std::string::npos;
    };
    const std::string input =
        step.input[0] == '@' ? test::readFile(dir_ + "/" + step.input.substr(1)) : step.input;
    const std::map<std::string, std::string> before = test::snapshot(root_);
    EXPECT_EQ(run(step.args, input), step.status) << step.args << ": " << err_;
    EXPECT_THAT(out_, failed            ? M("")
                      : step.out == "*" ? M(::testing::_)
                      : step.out[0] == '~'
                          ? M(::testing::ContainsRegex("^" + step.out.substr(1) + "$"))
                          : M(step.out))
        << step.args;
    if (failed) {
      EXPECT_THAT(err_,
                  AllOf(::testing::ContainsRegex("certcache: [^\n]*\n$"), HasSubstr(step.out)));
      EXPECT_EQ(test::snapshot(root_), before) << step.args;
    }
    EXPECT_THAT(err_,
                has("--log debug") || has("--log trace")
                    ? M(::testing::ContainsRegex("(^|\n)20[0-9-]{8}T[0-9:]{8}Z info "
                                                 "src/crypto/certificatefilecache.cpp:[0-9]+ "))
                    : M(Not(HasSubstr(" info "))));
    // From debug on a log line tells time and source line; until then it is the tool's own.
    EXPECT_THAT(err_, has("-v ") ? M(HasSubstr("certcache: warning: Error reading certificate"))
                      : has("--log") || failed || step.args[0] == '!' ? M(::testing::_)
                                                                      : M(""));
    EXPECT_THAT(out_ + err_, Not(HasSubstr(kSecret))) << step.args;
  }
}

// Revocation as the openssl tool judges it. Root -> Int (and Int2, which Root revokes) -> users,
// signed with `openssl x509 -req` (ri.pem: Root and Int issued again for Int's key); their lists
// made by `openssl ca -revoke` and `-gencrl`: r (Root's, revoking Int2), rr (Root's, revoking Root
// itself too), i (Int's, revoking v), is (Int's, past its nextUpdate), id (Int's delta list), j
// (Int2's), ix (under Int's name with another key, newer than i), n (of Nobody, whom the store
// does not hold). A row: the lists in the store's crl/, the certcache arguments, its exit status
// and standard output (exactly, or "~" and a regular expression; where it fails outside verify,
// what the last line of standard error holds), and for verify what `openssl verify` says over the
// same lists (-crl_check_all, -crl_check for --crl-check leaf). Where both decide, they agree.
struct Judged {
  std::string lists, args;
  int status;
  std::string out, openssl = "";
};
TEST_F(ToolTest, VerifyJudgesRevocationAsTheOpensslToolDoes) {
  // clang-format off
  ASSERT_EQ(run("!R='-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes' && printf "
    "'basicConstraints=critical,CA:TRUE\n' >v3 && printf 'crlDistributionPoints=URI:http://crl."
    "example/i.crl,URI:ldap://crl.example/cn=Int\n' >dp && printf '[ca]\ndefault_ca=d\n[d]\n"
    "database=$ENV::A.db\ncrlnumber=$ENV::A.n\ndefault_md=sha256\ndefault_crl_days=7\n[delta]\n"
    "deltaCRL=critical,DER:02:01:01\n' >ca.cnf && q() { openssl req -new $R -keyout $1.key -out "
    "$1.csr -subj $2; } && s() { u=$1 a=$2 n=$3 && shift 3 && openssl x509 -req -in $u.csr -CA "
    "$a.crt -CAkey $a.key -set_serial $n -days 9 -out $u.crt \"$@\"; } && k() { a=$1 && shift && "
    ": >>$a.db && echo 01 >>$a.n && A=$a openssl ca -config ca.cnf -keyfile $a.key -cert $a.crt "
    "\"$@\"; } && for n in r:Root n:Nobody; do openssl req -x509 $R -keyout ${n%:*}.key -out "
    "${n%:*}.crt -subj /CN=${n#*:} || exit 1; done && q i /CN=Int && q j /CN=Int2 && q x /CN=Int "
    "&& for u in g v w d; do q $u /emailAddress=$u@x || exit 1; done && s i r 11 -extfile v3 && s "
    "j r 12 -extfile v3 && openssl x509 -req -in x.csr -signkey x.key -extfile v3 -out x.crt && s "
    "g i 21 && s v i 22 && s w j 23 && s d i 24 -extfile dp && cp i.csr ir.csr && s ir r 13 "
    "-extfile v3 && cat r.crt ir.crt >ri.pem && k r -revoke j.crt -crl_reason "
    "CACompromise && k r -gencrl -out r.crl && k r -revoke r.crt -crl_reason CACompromise && k r "
    "-gencrl -out rr.crl && k i -revoke v.crt -crl_reason keyCompromise && k i -gencrl "
    "-crl_lastupdate $(date -u -d -1day +%Y%m%d%H%M%SZ) -out i.crl && k i -gencrl -crl_lastupdate "
    "20200101000000Z -crl_nextupdate 20200102000000Z -out is.crl && k i -gencrl -crlexts delta "
    "-out id.crl && k j -gencrl -out j.crl && k x -gencrl -out ix.crl && k n -gencrl -out n.crl && "
    "mkdir -p root/ca && cp r.crt i.crt j.crt root/ca && cp g.crt v.crt w.crt d.crt root/user"), 0)
    << err_;  // clang-format on
  const auto revoked = [](const std::string& id, const std::string& reason) {
    return "~\\{\n  \"id\": \"" + id +
           "\",\n  \"ok\": false,\n  \"reason\": \"certificate revoked \\(" + reason +
           "\\)\",\n  \"revocation\": \"revoked\",\n  \"revoked_at\": \"" + kTime + "\"\n\\}\n";
  };
  const std::string unknown =
      "~\\{\n  \"id\": \"g\",\n  \"ok\": true,\n  \"reason\": null,\n  "
      "\"revocation\": \"unknown\"\n\\}\n";
  // clang-format off
  const std::vector<Judged> rows = {
    {"r i", "verify g", 0, "g: OK\n", "OK"},
    {"r i", "--json verify v", 65, revoked("v", "keyCompromise"), "certificate revoked"},
    {"r i", "verify v", 65, "v: FAILED: certificate revoked\n", "certificate revoked"},
    {"r j", "--json verify w", 65, revoked("w", "CACompromise"), "certificate revoked"},  // Int2
    {"r j", "verify w --crl-check leaf --require-crl", 0, "w: OK\n", "OK"},
    {"r i", "--json verify v --crl-check off", 0, "{\n  \"id\": \"v\",\n  \"ok\": true,\n  "
     "\"reason\": null\n}\n", "OK"},
    // A stale list: unknown, which openssl refuses; what it revokes stays revoked.
    {"r is", "--json verify g", 0, unknown, "CRL has expired"},
    {"r is", "verify g --require-crl", 65, "g: FAILED: CRL has expired\n", "CRL has expired"},
    {"r is", "verify v", 65, "v: FAILED: certificate revoked\n", "CRL has expired"},
    {"r ix", "--json verify g", 0, unknown, "CRL signature failure"},
    // Int's own list counts though a newer one under its name, signed with another key, is there.
    {"r i ix", "verify v", 65, "v: FAILED: certificate revoked\n", "CRL signature failure"},
    // --ca trusts the file's authorities (Int again, for its key); the store's lists still judge.
    {"r i ix", "verify v --ca ri.pem", 65, "v: FAILED: certificate revoked\n", "CRL signature failure"},
    {"r i", "--json verify v --ca i.crt", 65, "~\\{\n  \"id\": \"v\",\n  \"ok\": false,\n  \"reason\": "
     "\"unable to get issuer certificate\",\n  \"revocation\": \"revoked\",\n  \"revoked_at\": \"" +
     kTime + "\"\n\\}\n"},
    {"r n", "verify g --require-crl", 65, "g: FAILED: unable to get certificate CRL\n",
     "unable to get certificate CRL"},
    // A delta list is passed over (openssl takes it for a whole one).
    {"r id", "--json verify g", 0, unknown, "OK"},
    {"r id", "crl add id.crl", 65, "id.crl holds a delta list, which holds only what changed"},
    // With all, the root is checked against its own list, which may revoke it.
    {"rr i", "--json verify g", 65, revoked("g", "CACompromise"), "certificate revoked"},
    {"i", "--json verify g", 0, unknown, "unable to get certificate CRL"},
    {"i", "verify g --crl-check leaf --require-crl", 0, "g: OK\n", "OK"},
    {"", "verify g --require-crl", 65, "g: FAILED: unable to get certificate CRL\n",
     "unable to get certificate CRL"},
    {"", "verify g --crl-check off --require-crl", 64, "cannot go with --crl-check off"},
    {"", "verify g --crl-check some", 64, "some not in {all,leaf,off}"},
    {"r is", "check --days 0", 20, "~crl-stale\troot/crl/is.crl\tthe list of CN=Int is past its "
     "nextUpdate, 2020-01-02T00:00:00Z: its certificates' revocation is unknown until a newer one "
     "is kept\nrevoked\troot/user/v.crt\trevoked on " + kTime + " by the list of CN=Int "
     "\\(keyCompromise\\)\n"},
    {"r j", "check --days 0", 0, ""},  // w's authority is revoked, not w
    {"", "show d", 0, "~.*\nsignature: ecdsa-with-SHA256\ncrl_distribution_points: "
     "http://crl.example/i.crl, ldap://crl.example/cn=Int\nnot_before: .*"},
    {"", "--json show d", 0, "~.*\n  \"crl_distribution_points\": \\[\n    \"http://crl.example/"
     "i.crl\",\n    \"ldap://crl.example/cn=Int\"\n  \\],\n.*"},
    {"", "--json show g", 0, "~.*\n  \"crl_distribution_points\": \\[\\],\n.*"},
  };  // clang-format on
  const std::regex said("\"revocation\": \"([a-z]+)\""), verified("verify ([a-z]+)");
  for (const Judged& row : rows) {
    run("!rm -rf root/crl && mkdir root/crl && for l in " + row.lists +
        "; do cp $l.crl root/crl; done");
    EXPECT_EQ(run("--no-keys " + row.args), row.status) << row.args << ": " << err_;
    const bool failed = row.status != 0 && row.status != 20 &&
                        (row.status != 65 || row.args.find("verify") == std::string::npos);
    EXPECT_THAT(out_, failed ? M("")
                      : row.out[0] == '~'
                          ? M(::testing::ContainsRegex("^" + row.out.substr(1) + "$"))
                          : M(row.out))
        << row.lists << " " << row.args;
    if (failed) {
      EXPECT_THAT(err_,
                  AllOf(::testing::ContainsRegex("certcache: [^\n]*\n$"), HasSubstr(row.out)));
    }
    std::smatch id, ours;
    if (row.openssl.empty() || !std::regex_search(row.args, id, verified)) continue;
    const std::string level = row.args.find("leaf") != std::string::npos  ? "-crl_check"
                              : row.args.find("off") != std::string::npos ? ""
                                                                          : "-crl_check_all";
    run("!openssl verify " + level +
        " -CAfile r.crt -untrusted i.crt -untrusted j.crt $(for l in " + row.lists +
        "; do echo -CRLfile $l.crl; done) root/user/" + id[1].str() +
        ".crt 2>&1 | sed -n 's/.*: OK$/OK/p; s/^.* lookup: //p' | head -1");
    const std::string theirs = out_.substr(0, out_.size() - 1);
    EXPECT_EQ(theirs, row.openssl) << row.lists << " " << row.args;
    run("--no-keys --json " +
        std::regex_replace(row.args, std::regex("--json |--require-crl"), ""));
    const std::string judged = std::regex_search(out_, ours, said) ? ours[1].str() : "";
    const std::string decided = level.empty()                     ? ""
                                : theirs == "OK"                  ? "good"
                                : theirs == "certificate revoked" ? "revoked"
                                                                  : "unknown";
    if (judged != "unknown" && decided != "unknown") {
      EXPECT_EQ(judged, decided) << "our verify and openssl verify disagree: " << row.args;
    }
  }
}

// Runs that change one store at once: six requests answered, installed and renamed onto one name,
// and six requests for one address. Whatever interleaves, one rename and one request win, the
// others are refused, nothing is lost and every certificate sits beside its own key.
TEST_F(ToolTest, ConcurrentRunsLeaveEveryCertificateBesideItsOwnKey) {
  EXPECT_EQ(
      run("!openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
          "ca.key -out ca.crt -subj /CN=CA 2>/dev/null && q() { c --store root --passin $P "
          "\"$@\" >/dev/null 2>&1; echo \"$1 $?\"; } && export CERTCACHE_LOCK_WAIT=120 && sign() { "
          "openssl x509 -req -CA ca.crt "
          "-CAkey ca.key -set_serial $2 -in $1.csr -out $1.crt 2>/dev/null; } && for i in 1 2 3 "
          "4 5 6; do { q request --email p$i@x --key ec:P-256 --out p$i.csr; sign p$i $i; q "
          "install "
          "p$i.crt; q rename p${i}_at_x same; } & { q request --email s@x --key ec:P-256 --out "
          "s$i.csr; sign s$i 1$i; q "
          "install s$i.crt; } & done >io/tally; wait; sort io/tally | uniq -c | tr -s ' '; for "
          "f in root/user/*.crt; do [ \"$(openssl x509 -noout -pubkey -in $f)\" = \"$(openssl "
          "pkey -pubout -passin $P -in ${f%.crt}.key)\" ] && echo paired; done | uniq -c; "
          "ls root/user | sed 's/.*[.]//' | sort | uniq -c"),
      0);
  EXPECT_EQ(out_,
            " 7 install 0\n 5 install 66\n 1 rename 0\n 5 rename 2\n 7 request 0\n 5 request 2\n"
            "      7 paired\n      7 crt\n      7 key\n")
      << err_;
}

// A changing command killed just before each of its file-changing system calls in turn (strace
// counts them), then any next command: the store holds the credential as it was or as the command
// makes it, whole, and nothing else. Where a watcher follows the store, its current() shows a@x's
// old pair or its new one at every kill before a rename, whole, and after the next command what
// the store holds. `verify` prints what check finds amiss (a key that does not
// open or is not its certificate's among it), pending keys that do not open, requests whose key
// is not the one waiting, and every file there is, new or as it was.
struct Crash {
  std::string setup, command, next = "list";
  bool watched = false;  // a watcher follows the store: a@x as its current() shows it
};
TEST_F(ToolTest, AKillAtAnyFileChangeLeavesTheOldOrTheNewCredentialWhole) {
#ifdef TAVIK_SANITIZED
  GTEST_SKIP() << "the sanitizers' own file operations multiply the kill points";
#endif
  const std::string key = " --key ec:P-256",
                    sign =
                        " && openssl x509 -req -CA ca.crt -CAkey "
                        "ca.key -days 9 -in o/q -out o/c 2>/dev/null",
                    p12 = " export a@x --out o/a.p12 >/dev/null";
  const std::string verify =
      "c --store root --passin $P check --days 0 | grep -v -e ^weak -e ^stale; for f in "
      "root/user/*.tpk; do [ -e $f ] && { openssl pkey -in $f -passin $P -noout "
      "2>/dev/null || echo bad $f; }; done; for r in o/*.csr; do [ -e $r ] && [ \"$(openssl req "
      "-in $r -noout -pubkey)\" != \"$(openssl pkey -passin $P -pubout -in root/user/$(basename $r "
      ".csr).tpk)\" ] && echo stray $r; done; find root o -type f ! -name .certcache.lock | sort | "
      "while read f; do cmp -s $f s/$f && echo $f || echo $f new; done";
  const std::vector<Crash> crashes = {
      // clang-format off
    {"", "self-signed" + key + " --email n@x"},
    {"", "self-signed" + key + " --email a@x --overwrite"},
    {"", "request" + key + " --email r@x --out o/r_at_x.csr"},
    {"c renew a@x" + key + " --out o/a_at_x.csr", "renew a@x" + key +
     " --overwrite --out o/a_at_x.csr"},
    {"c request" + key + " --email r@x --out o/q" + sign, "install o/c"},
    {"c request" + key + " --email r@x --out o/q" + sign + " && cat ca.crt >>o/c", "install o/c"},
    {"c renew a@x" + key + " --out o/q" + sign, "install --overwrite o/c", "list", true},
    {"openssl req -new -key root/user/a_at_x.key -passin $P -subj /emailAddress=a@x -out o/q" +
     sign, "install --overwrite o/c"},
    {"c" + p12, "import o/a.p12 --id b"}, {"c" + p12, "import o/a.p12 --overwrite"},
    {"", "rename a_at_x o_at_x --overwrite"},
    {"c request" + key + " --email a@x --overwrite >/dev/null", "remove a@x"},
    {"c request" + key + " --email r@x >/dev/null", "cancel-request --email r@x"},
    {"", "export a@x --out o/a.p12", "export a@x --out o/a.p12"},  // a later one clears up
    {"mkdir -p root/ca && cp ca.crt root/ca/CA.crt && printf '[ca]\\ndefault_ca=d\\n[d]\\n"
     "database=o/db\\ncrlnumber=o/n\\ndefault_md=sha256\\n' >o/cnf && : >o/db && echo 01 >o/n && for "
     "l in old new; do openssl ca -config o/cnf -gencrl -crldays 9 -keyfile ca.key -cert ca.crt "
     "-out o/$l.crl 2>/dev/null || exit 1; done && c crl add o/old.crl", "crl add o/new.crl"},
  };  // clang-format on
  run("!openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out "
      "ca.crt -subj /CN=CA 2>&1");
  // The watcher's a@x once it is quiet: the certificate's SHA-256, or the lookup's code.
  const auto seen = [](CertStoreWatcher& watcher) {
    for (auto g = watcher.generation(); watcher.waitForNewer(g, std::chrono::milliseconds(300));)
      g = watcher.generation();
    int code = 0;
    const auto found = watcher.current()->getCertificate("a@x", kSecret, code, true);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!found || X509_digest(found->getX509(), EVP_sha256(), digest, &length) != 1)
      return "code " + std::to_string(code);
    std::ostringstream hex;
    for (unsigned i = 0; i < length; ++i)
      hex << std::hex << std::setw(2) << std::setfill('0') << +digest[i];
    return hex.str();
  };
  for (const Crash& crash : crashes) {
    std::string during, settled;  // the watcher's a@x after the run, after the next command
    const auto pass = [&](const std::string& what, bool watched = false) {
      if (!watched) {
        run("!rm -rf root o && cp -a s/root s/o . && " + what + " c --store root --passin $P " +
            crash.next + " >/dev/null 2>&1; " + verify);
        return out_;
      }
      run("!rm -rf root o && cp -a s/root s/o .");
      CertificateStore store(root_, {root_});
      CertStoreWatcher watcher(store, filter_, true);
      run("!" + what + " :");
      during = seen(watcher);
      run("!" + std::string(what == ": ||" ? ": ||" : "") + " c --store root --passin $P " +
          crash.next + " >/dev/null 2>&1; " + verify);
      settled = seen(watcher);
      return out_;
    };
    ASSERT_EQ(run("!rm -rf root o s && mkdir -p o s && c() { env -u CERTCACHE_STORE $B --store "
                  "root --passin $P \"$@\"; } && for e in a o; do c self-signed" +
                  key + " --email $e@x >/dev/null; done && " +
                  (crash.setup.empty() ? ":" : crash.setup) + " >/dev/null && cp -a root o s"),
              0)
        << crash.setup << err_;
    const std::string before = pass(": ||", crash.watched), old = settled;
    EXPECT_EQ(during, old);
    const std::string after = pass("c --store root --passin $P " + crash.command + " >/dev/null;",
                                   crash.watched),
                      made = during;
    EXPECT_EQ(settled, made);
    EXPECT_NE(before, after) << crash.command;
    int kills = 0;
    for (const char* call :
         {"openat", "write", "rename", "unlink", "link", "mkdir", "ftruncate", "fchmod"}) {
      for (int n = 1;; ++n) {
        const bool watched = crash.watched && std::string(call) == "rename";
        const std::string killed =
            pass("strace -qq -o /dev/null -e trace=" + std::string(call) + " -e inject=" + call +
                     ":signal=KILL:when=" + std::to_string(n) + " $B --store root --passin $P " +
                     crash.command + " >/dev/null 2>&1; echo $? >io/status;",
                 watched);
        if (test::readFile(dir_ + "/io/status") != "137\n") break;
        ++kills;
        EXPECT_THAT(killed, ::testing::AnyOf(before, after)) << crash.command << " " << call << n;
        if (!watched) continue;
        EXPECT_THAT(during, ::testing::AnyOf(old, made)) << call << n;
        EXPECT_EQ(settled, killed == before ? old : made) << call << n;
      }
    }
    EXPECT_GT(kills, 0) << crash.command;
  }
}

// The secret number of the key in `file` opened with `password`, big-endian: EC's private
// scalar, RSA's private exponent; empty when the key does not open.
std::string secretNumber(const std::string& file, const std::string& password) {
  BioPtr bio(BIO_new_file(file.c_str(), "r"));
  PkeyHandle key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr,
                                               const_cast<char*>(password.c_str()))
                     : nullptr);
  BIGNUM* number = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key.get(),
                                    EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA
                                        ? OSSL_PKEY_PARAM_RSA_D
                                        : OSSL_PKEY_PARAM_PRIV_KEY,
                                    &number) != 1)
    return "";
  const OpenSSLPtr<BIGNUM, BN_clear_free> owner(number);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(number)), '\0');
  BN_bn2bin(number, reinterpret_cast<unsigned char*>(&bytes[0]));
  return bytes;
}

// How many of the 12-byte windows of `text` stand somewhere in `core`. A search for the whole
// text would miss a freed copy: the allocator writes its list pointers over a freed block's start.
std::size_t windowsFound(const std::string& core, const std::string& text) {
  constexpr std::size_t kWindow = 12;
  const auto pair = [](const char* at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(at[0])) << 8 |
           static_cast<unsigned char>(at[1]);
  };
  std::set<std::string_view> windows, found;
  std::vector<char> starts(std::size_t{1} << 16);  // the first two bytes of some window
  for (std::size_t i = 0; i + kWindow <= text.size(); ++i) {
    windows.insert(std::string_view(text).substr(i, kWindow));
    starts[pair(&text[i])] = 1;
  }
  for (std::size_t i = 0; i + kWindow <= core.size(); ++i) {
    if (starts[pair(&core[i])] == 0) continue;
    const auto window = windows.find(std::string_view(core).substr(i, kWindow));
    if (window != windows.end()) found.insert(*window);
  }
  return found.size();
}

// A core taken as a run ends (gdb stops it at exit_group and writes it with gcore) after each
// command that opens or makes a key with a password read from a file (check reads every key of
// the store with it): no 12 bytes of the
// password, nor of the key's secret number in either byte order, stand anywhere in it. The first
// row, openssl's own tool opening the same key, takes no such care, and there the search finds
// both. A row fails when its run did not end well or left no core to scan.
struct CoreRow {
  std::string args, key;  // "!" runs another program; the key file whose number it handled
  bool found = false;
};
TEST_F(ToolTest, ACoreTakenAtExitHoldsNeitherThePasswordNorThePrivateKey) {
#ifdef TAVIK_SANITIZED
  GTEST_SKIP() << "the sanitizers' heaps set freed blocks aside instead of reusing them";
#endif
  // Longer than the 15 bytes that a std::string keeps inside itself.
  const std::string password = "Correct-Horse-Battery-Staple-4711", z = "root/user/z_at_x.key";
  test::writeFile(dir_ + "/lp", password + "\n");
  ASSERT_EQ(
      run("!openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "
          "ca.key -out ca.crt -subj /CN=CA 2>&1 && c() { env -u CERTCACHE_STORE $B --store "
          "root --passin file:lp \"$@\" >/dev/null; } && c self-signed --key ec:P-256 --email "
          "z@x && c request --key ec:P-256 --email i@x --out i.csr && openssl x509 -req -CA "
          "ca.crt -CAkey ca.key -days 9 -in i.csr -out i.crt 2>&1 && c export z@x --out z.p12"),
      0)
      << err_;
  const std::vector<CoreRow> rows = {
      {"!openssl pkey -in " + z + " -passin file:lp -noout", z, true},
      {"show z@x", z},
      {"self-signed --key rsa:2048 --email r@x", "root/user/r_at_x.key"},
      {"check", z},
      {"request --key ec:P-256 --email q@x --out q.csr", "root/user/q_at_x.tpk"},
      {"install i.crt", "root/user/i_at_x.key"},
      {"renew z@x --key ec:P-256 --out z2.csr", "root/user/z_at_x.tpk"},
      {"import --overwrite z.p12", z},
      {"export z@x --out e.p12", z},
      {"export z@x --pem --out e.pem --key-out e.key", "e.key"},
  };
  for (const CoreRow& row : rows) {
    const std::string program =
        row.args[0] == '!' ? row.args.substr(1) : "$B --store root --passin file:lp " + row.args;
    EXPECT_EQ(run("!rm -f io/core && gdb -q -batch -ex 'catch syscall exit_group' -ex run -ex "
                  "'gcore io/core' -ex continue --args " +
                  program + " 2>&1 | grep -o 'exited [a-z ]*[0-9]*'"),
              0);
    EXPECT_EQ(out_, "exited normally\n") << row.args;
    const std::string core = test::readFile(dir_ + "/io/core");
    const std::string number = secretNumber(dir_ + "/" + row.key, password);
    ASSERT_GT(core.size(), std::size_t{1} << 20) << row.args << ": no core to scan";
    ASSERT_GE(number.size(), 24u) << row.key;  // read, less its leading zero bytes
    const std::size_t found[] = {windowsFound(core, password), windowsFound(core, number),
                                 windowsFound(core, std::string(number.rbegin(), number.rend()))};
    if (row.found) {
      EXPECT_GT(found[0], 0u) << row.args;
      EXPECT_GT(found[1] + found[2], 0u) << row.args;
    } else {
      EXPECT_THAT(found, ::testing::ElementsAre(0u, 0u, 0u)) << row.args;
    }
  }
}

// Started under `ulimit -c unlimited` as an unprivileged user and looked at while it waits for a
// lock held by another: the tool has set its core size to 0, and the files in its /proc/PID (not
// the directory) belong to root, the kernel's mark of a process that is not dumpable (no core,
// and no other process of its user may read its memory). A sleep started the same way keeps
// both, so the look can tell.
TEST_F(ToolTest, WaitsForTheLockUndumpableAndWithoutACoreSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting the tool as uid 65534 takes root";
  EXPECT_EQ(
      run("!mkdir -p u/root && cp $B u/c && : >u/root/.certcache.lock && chown -R 65534 u "
          "&& chmod 755 . u && exec 9<u/root/.certcache.lock && flock 9 && ulimit -c "
          "unlimited && as() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\" "
          "9<&- & } && as sleep 30 && s=$! && as u/c --store u/root list && t=$! && for i in "
          "$(seq 100); do ls -l /proc/$t/fd 2>/dev/null | grep -q certcache.lock && break; "
          "sleep 0.1; done; for p in $t $s; do sed -n 's/^Max core file size  *\\([a-z0-9]*\\)"
          "  *\\([a-z0-9]*\\).*/\\1 \\2/p' /proc/$p/limits && stat -c %u /proc/$p/status "
          "/proc/$p/environ; done; kill $s; exec 9<&- && wait $t"),
      0)
      << err_;
  EXPECT_EQ(out_, "0 0\n0\n0\nunlimited unlimited\n65534\n65534\n");
}

// Writers replacing one pair and renaming another, killed at random moments, beside readers:
// no reader meets a pair whose key is not its certificate's or a file cut short, and the store
// that is left passes check.
TEST_F(ToolTest, ReadersNeverMeetAHalfChangeOfWritersKilledAtRandom) {
  EXPECT_EQ(
      run("!w() { for i in $(seq 12); do timeout -s KILL 0.$((RANDOM % 90 + 10)) $B --store "
          "root --passin $P \"$@\" >/dev/null 2>&1; done; } && r() { for i in $(seq 40); do "
          "$B --store root --passin $P show $1 >/dev/null 2>&1; echo $?; done; } && c --store "
          "root --passin $P self-signed --key ec:P-256 --email v@x >/dev/null && { w "
          "self-signed --key ec:P-256 --email w@x --overwrite & w self-signed --key ec:P-256 "
          "--email w@x --overwrite & w rename v_at_x u --overwrite & w rename u v_at_x & r w@x "
          "& r v@x & } >io/reads; wait; sort -u io/reads | grep -v -x -e 0 -e 100; c "
          "--store root --passin $P list >/dev/null; c --store root --passin $P check --days "
          "0"),
      0);
  EXPECT_EQ(out_, "") << err_;
}

// One watch follows changes by the tool, by cp, mv and rm and by another program (openssl): each
// appears as its lines (in any order within one change) well within the bound. Then a watch with
// --initial and --json, ended by its timeout, and the first ended by SIGTERM, both exit 0.
TEST_F(ToolTest, WatchPrintsEveryChangeAsItHappens) {
  ASSERT_EQ(run("!(env -u CERTCACHE_STORE $B --store root --no-keys watch >io/watch & echo $! "
                ">io/pid; wait $!; echo $? >io/rc) >/dev/null 2>&1 & sleep 0.5"),
            0);
  bool stopped = false;  // the watch ends with the test, whatever fails
  const std::shared_ptr<void> stop(nullptr, [&](void*) {
    if (!stopped) run("!kill -TERM $(cat io/pid)");
  });
  const std::vector<std::pair<std::string, std::string>> changes = {
      {kPass + " self-signed --email w@x --key ec:P-256", "added w_at_x w_at_x"},
      {"rename w_at_x w2", "added w2 w2 removed w_at_x w_at_x"},
      {"!cp root/user/w2.crt root/user/copy.crt", "added copy copy"},
      {"!mv root/user/copy.crt root/user/moved.crt", "added moved moved removed copy copy"},
      {"!rm root/user/moved.crt", "removed moved moved"},
      {"!openssl x509 -in root/user/w2.crt -out root/user/other.crt", "added other other"},
      {"!openssl x509 -in root/user/w2.crt -outform PEM -out root/user/other.crt",
       "changed other other"},
  };
  std::size_t seen = 0;
  for (const auto& [args, lines] : changes) {
    ASSERT_EQ(run(args), 0) << args << err_;
    std::string printed;
    for (int tries = 0; tries < 100 && test::words(printed).size() < test::words(lines).size();
         ++tries) {
      ::usleep(50000);
      printed = test::readFile(dir_ + "/io/watch").substr(seen);
    }
    seen += printed.size();
    std::vector<std::string> got = test::words(printed), expected = test::words(lines);
    std::sort(got.begin(), got.end()), std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << args;
  }
  EXPECT_EQ(run("--no-keys --json watch --initial --timeout 1"), 0);
  EXPECT_EQ(out_,
            "{\"event\":\"added\",\"id\":\"other\",\"base_name\":\"other\"}\n"
            "{\"event\":\"added\",\"id\":\"w2\",\"base_name\":\"w2\"}\n");
  stopped = true;
  EXPECT_EQ(run("!kill -TERM $(cat io/pid) && sleep 0.5 && cat io/rc"), 0);
  EXPECT_EQ(out_, "0\n");
}

TEST_F(ToolTest, AsksTheTerminalWithoutEchoAndTwiceForANewKey) {
  const auto terminal = [this](const std::string& args, const std::string& again) {
    return run("!expect -c 'spawn " CERTCACHE_BINARY " --store root " + args +
               "; expect \"Password: \"; send \"" + kSecret + "\\r\"; expect \"again: \"; send \"" +
               again + "\\r\"; expect eof; catch wait r; exit [lindex $r 3]'");
  };
  EXPECT_EQ(terminal("self-signed --email t@x", kSecret), 0) << out_;
  EXPECT_THAT(out_, ::testing::AllOf(HasSubstr("Password again: "), Not(HasSubstr(kSecret))));
  EXPECT_EQ(terminal("request --email v@x", "other"), 64) << out_;
  EXPECT_THAT(out_, HasSubstr("differ"));
  EXPECT_EQ(run(kPass + " show t@x"), 0);
}

}  // namespace
}  // namespace tavik
