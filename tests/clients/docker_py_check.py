"""The Python docker SDK against the engine at DOCKER_HOST (its image store holds busybox): exec_run,
put_archive and get_archive, and the create options a client reads back from inspect.

Run with `python3 -m unittest -v docker_py_check`; HOST_DIR is a folder of the host to bind and
PORT a free port on 127.0.0.1."""

import io
import os
import tarfile
import time
import unittest
import urllib.request

import docker


def tar_of(files):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as tar:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def eventually(check, limit=60):
    deadline = time.monotonic() + limit
    while True:
        try:
            return check()
        except Exception:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


class DockerPy(unittest.TestCase):
    # The create options of the container the tests share, and with `bind` a folder of the host.
    @classmethod
    def options(cls, bind=False):
        return dict(
            ports={"80/tcp": ("127.0.0.1", cls.port)},
            volumes={cls.host_dir: {"bind": "/h", "mode": "rw"}} if bind else None,
            extra_hosts={"db.example": "10.1.2.3"},
            dns=["10.0.0.53"],
            tmpfs={"/scratch": "size=16m"},
            mem_limit="64m",
            memswap_limit="128m",
            stop_signal="SIGUSR1",
        )

    @classmethod
    def setUpClass(cls):
        cls.client = docker.from_env(version="1.41", timeout=120)
        cls.host_dir = os.environ["HOST_DIR"]
        cls.port = int(os.environ["PORT"])
        cls.c = cls.client.containers.run(
            "busybox",
            ["sh", "-c", "mkdir -p /www && echo served > /www/index.html && exec httpd -f -p 80 -h /www"],
            detach=True,
            name="py-web",
            **cls.options(),
        )

    @classmethod
    def tearDownClass(cls):
        cls.c.remove(force=True)

    def test_exec_run_output_and_exit_code(self):
        r = self.c.exec_run(["sh", "-c", "echo to-out; echo to-err >&2; exit 3"])
        # Both streams in one output; their order is up to the scheduler.
        self.assertEqual((r.exit_code, sorted(r.output.splitlines())), (3, [b"to-err", b"to-out"]))
        r = self.c.exec_run(["sh", "-c", "echo to-out; echo to-err >&2"], demux=True)
        self.assertEqual((r.exit_code, r.output), (0, (b"to-out\n", b"to-err\n")))
        r = self.c.exec_run("/no/such/program")
        self.assertEqual(r.exit_code, 126)
        self.assertNotEqual(r.output, b"")

    def test_put_archive_and_get_archive(self):
        self.assertTrue(self.c.put_archive("/tmp", tar_of({"put/a.txt": b"alpha\n", "b.txt": b"beta\n"})))
        r = self.c.exec_run("cat /tmp/put/a.txt /tmp/b.txt")
        self.assertEqual((r.exit_code, r.output), (0, b"alpha\nbeta\n"))
        stream, stat = self.c.get_archive("/tmp/put")
        self.assertEqual(stat["name"], "put")
        with tarfile.open(fileobj=io.BytesIO(b"".join(stream))) as tar:
            self.assertEqual(tar.extractfile("put/a.txt").read(), b"alpha\n")
        with self.assertRaises(docker.errors.NotFound):
            self.c.put_archive("/no/such/folder", tar_of({"x": b"x"}))

    def test_inspect_shows_the_create_options(self):
        # Of a container that never started as well as of the running one.
        created = self.client.containers.create("busybox", "true", **self.options(bind=True))
        try:
            for c in (created, self.c):
                with self.subTest(started=c is self.c):
                    a = self.client.api.inspect_container(c.id)
                    self.check_inspect(a, [f"{self.host_dir}:/h:rw"] if c is created else None)
        finally:
            created.remove(force=True)

    def check_inspect(self, a, binds):
        fields = ("PortBindings", "Binds", "ExtraHosts", "Dns", "Tmpfs", "Memory", "MemorySwap")
        got = {k: a["HostConfig"].get(k, "<missing>") for k in fields}
        got.update({k: a["Config"].get(k, "<missing>") for k in ("StopSignal", "ExposedPorts")})
        self.assertEqual(got, {
            "PortBindings": {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(self.port)}]},
            "Binds": binds,
            "ExtraHosts": ["db.example:10.1.2.3"],
            "Dns": ["10.0.0.53"],
            "Tmpfs": {"/scratch": "size=16m"},
            "Memory": 64 * 1024 * 1024,
            "MemorySwap": 128 * 1024 * 1024,
            "StopSignal": "SIGUSR1",
            "ExposedPorts": {"80/tcp": {}},
        })

    def test_the_options_take_effect(self):
        r = self.c.exec_run("cat /etc/hosts /etc/resolv.conf /proc/mounts")
        self.assertEqual(r.exit_code, 0)
        text = r.output.decode()
        self.assertRegex(text, r"10\.1\.2\.3\s+db\.example")
        self.assertRegex(text, r"nameserver 10\.0\.0\.53")
        self.assertRegex(text, r"tmpfs /scratch tmpfs")
        body = eventually(lambda: urllib.request.urlopen(f"http://127.0.0.1:{self.port}/index.html", timeout=5).read())
        self.assertEqual(body, b"served\n")

    def test_a_host_folder_is_shared_both_ways(self):
        with open(os.path.join(self.host_dir, "from-host"), "w") as f:
            f.write("host file\n")
        c = self.client.containers.run("busybox", "sleep 1000", detach=True, stop_signal="SIGKILL",
                                       volumes={self.host_dir: {"bind": "/h", "mode": "rw"}})
        try:
            r = c.exec_run("cat /h/from-host")
            self.assertEqual((r.exit_code, r.output), (0, b"host file\n"))
            self.assertEqual(c.exec_run("sh -c 'echo from-container > /h/from-container'").exit_code, 0)
            with open(os.path.join(self.host_dir, "from-container")) as f:
                self.assertEqual(f.read(), "from-container\n")
        finally:
            c.remove(force=True)

    def test_stop_sends_the_stop_signal(self):
        c = self.client.containers.run(
            "busybox",
            ["sh", "-c", "trap 'echo got-usr1; exit 0' USR1; echo ready; while true; do sleep 0.1; done"],
            detach=True,
            stop_signal="SIGUSR1",
        )
        try:
            eventually(lambda: self.assertIn(b"ready", c.logs()))
            c.stop(timeout=30)
            c.reload()
            self.assertEqual(c.attrs["State"]["ExitCode"], 0)
            self.assertIn(b"got-usr1", c.logs())
        finally:
            c.remove(force=True)


if __name__ == "__main__":
    unittest.main()
