"""Pieces of the whole-process benchmarks (compare_clients.py,
syscall_counts.py, hot_text.py): the large-body nginx on 127.0.0.1:443 in the
bench namespace and the system-bundle trust store.  Needs tests/e2e on
sys.path."""

import os
import shutil
import subprocess

import real_servers
from e2e_support import SERVICE_HOST, test_ca
from scripted_peer import price_document


class BodyNginx(real_servers._Server):
    """nginx serving `document` at the price path on 127.0.0.1:443 with the
    service's test certificate, with a content-length or, through the SSI
    filter (which drops the length), chunked."""

    name = "nginx-body"

    def __init__(self, document, chunked):
        super().__init__()
        www = os.path.join(self.dir, "www", "v2", "prices")
        os.makedirs(www)
        with open(os.path.join(www, "spot"), "wb") as f:
            f.write(document)
        cert, key = test_ca().leaves[SERVICE_HOST]
        d = self.dir
        ssi = "ssi on; ssi_types application/json;" if chunked else ""
        config = f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {d}/client_body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    server {{
        listen 127.0.0.1:443 ssl;
        server_name {SERVICE_HOST};
        ssl_certificate {cert};
        ssl_certificate_key {key};
        root {d}/www;
        location = /v2/prices/spot {{ default_type application/json; {ssi} }}
    }}
}}
"""
        path = os.path.join(d, "nginx.conf")
        with open(path, "w") as f:
            f.write(config)
        self._start([real_servers.NGINX, "-p", d, "-e", d + "/error.log", "-c", path],
                    "127.0.0.1", 443)


def padded_document(size):
    """The price document with a long text member after it, `size` bytes in all."""
    head = price_document()[:-1] + b',"pad":"'
    tail = b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def hashed_bundle_dir(ca_cert, root):
    """The system certificates and the test CA as Debian lays them out: one
    bundle file (the test CA appended last) and a directory of hash links."""
    directory = os.path.join(root, "certs")
    os.makedirs(directory)
    sources = [os.path.join("/etc/ssl/certs", e) for e in sorted(os.listdir("/etc/ssl/certs"))
               if e.endswith(".pem")]
    for path in sources:
        shutil.copyfile(path, os.path.join(directory, os.path.basename(path)))
    shutil.copyfile(ca_cert, os.path.join(directory, "spotquote-bench-test-ca.pem"))
    subprocess.run(["openssl", "rehash", directory], check=True)
    bundle = os.path.join(directory, "ca-certificates.crt")
    with open(bundle, "wb") as out:
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            out.write(f.read())
        with open(ca_cert, "rb") as f:
            out.write(f.read())
    return bundle, directory, len(sources) + 1
