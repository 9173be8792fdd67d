"""Process entry, single instance, autostart and the data directory."""
import os
import signal
import time

from conftest import Agent, AgentEnv, copy_agent, wait_until


def exec_line(env: AgentEnv) -> str:
    for line in env.autostart_file.read_text(encoding="utf-8").splitlines():
        if line.startswith("Exec="):
            return line[len("Exec="):]
    raise AssertionError("no Exec line")


def test_second_start_hands_over_and_exits_without_starting_anything(start_agent, agent_env, cloud):
    first = start_agent()
    wait_until(agent_env.autostart_file.exists, what="autostart entry")
    agent_env.autostart_file.unlink()
    cloud.clear_recorded()

    began = time.monotonic()
    second = start_agent(wait=False)
    assert second.wait(timeout=10) == 0
    elapsed = time.monotonic() - began
    # Nine attempts 400 ms apart: about 3.2 s, never much more.
    assert 3.0 <= elapsed < 6.0, elapsed
    assert "已在运行" in second.output()
    assert not agent_env.autostart_file.exists(), "the second instance must not touch autostart"
    assert cloud.recorded() == []
    assert first.proc.poll() is None


def test_instance_that_ends_during_the_retries_lets_the_new_one_start(start_agent, agent_env):
    first = start_agent()
    second = start_agent(wait=False)
    time.sleep(1.0)
    assert first.stop() == 0
    second.wait_ready(timeout=6)
    assert second.proc.poll() is None
    assert "已在运行" not in second.output()


def test_autostart_entry_follows_the_menu_and_the_opt_out(start_agent, agent_env):
    a = start_agent()
    wait_until(agent_env.autostart_file.exists, what="autostart entry")
    assert exec_line(agent_env) == f'"{os.path.realpath(a.proc.args[0])}"'
    assert next(i for i in a.tray_items() if i["title"] == "开机自动启动")["checked"] is True

    a.click("开机自动启动")
    wait_until(lambda: not agent_env.autostart_file.exists(), what="entry removed")
    wait_until((agent_env.data_dir / "autostart-off").exists, what="opt-out marker")
    wait_until(lambda: next(i for i in a.tray_items() if i["title"] == "开机自动启动")["checked"] is False,
               what="item unticked")
    assert a.stop() == 0

    # Opted out: the next start leaves autostart alone.
    b = start_agent()
    time.sleep(0.5)
    assert not agent_env.autostart_file.exists()
    assert next(i for i in b.tray_items() if i["title"] == "开机自动启动")["checked"] is False

    b.click("开机自动启动")
    wait_until(agent_env.autostart_file.exists, what="entry written again")
    wait_until(lambda: not (agent_env.data_dir / "autostart-off").exists(), what="marker removed")


def test_stale_entry_of_a_moved_program_is_rewritten(start_agent, agent_env):
    agent_env.autostart_file.parent.mkdir(parents=True)
    agent_env.autostart_file.write_text('[Desktop Entry]\nExec="/old/place/halvard-counter"\n', encoding="utf-8")
    moved = copy_agent(agent_env.root / "moved here")
    start_agent(binary=moved)
    wait_until(lambda: exec_line(agent_env) != '"/old/place/halvard-counter"', what="entry rewritten")
    assert exec_line(agent_env) == f'"{os.path.realpath(moved)}"'


def test_entry_differing_only_in_case_and_blanks_is_kept(start_agent, agent_env):
    path = os.path.realpath(os.environ.get("HV_AGENT", ""))
    agent_env.autostart_file.parent.mkdir(parents=True)
    original = f'[Desktop Entry]\nExec=  "{path.upper()}"  \nX-Mark=kept\n'
    agent_env.autostart_file.write_text(original, encoding="utf-8")
    start_agent()
    time.sleep(0.5)
    assert agent_env.autostart_file.read_text(encoding="utf-8") == original


def test_data_directory_is_created_and_quit_ends_the_process(start_agent, agent_env):
    assert not agent_env.localappdata.exists()
    a = start_agent()
    assert agent_env.data_dir.is_dir()
    # Private: its logs name signed links, and it holds device keys.
    assert (agent_env.data_dir.stat().st_mode & 0o777) == 0o700
    assert str(agent_env.data_dir) in a.output()
    a.click("退出")
    assert a.wait(timeout=10) == 0
    assert "已退出" in a.output()
    # One that an earlier version made readable for all is tightened at start.
    agent_env.data_dir.chmod(0o755)
    b = start_agent()
    assert (agent_env.data_dir.stat().st_mode & 0o777) == 0o700
    assert b.stop() == 0


def test_a_runtime_folder_taken_by_another_account_is_not_used(start_agent, agent_env, cloud):
    # No XDG_RUNTIME_DIR: the fallback in the shared temporary folder, made
    # first by another account.
    agent_env.env.pop("XDG_RUNTIME_DIR")
    shared = agent_env.root / "tmp"
    shared.mkdir()
    shared.chmod(0o1777)
    agent_env.env["TMPDIR"] = str(shared)
    taken = shared / f"halvard-counter-{os.geteuid()}"
    taken.mkdir()
    taken.chmod(0o777)
    if os.geteuid() == 0:
        os.chown(taken, 65534, 65534)
    own = agent_env.home / ".cache" / f"halvard-counter-{os.geteuid()}-runtime"

    first = start_agent(wait=False)
    wait_until(lambda: (own / "HalvardCounter" / "tray.sock").exists() or first.proc.poll() is not None, 10,
               "the tray socket in our own folder")
    assert first.proc.poll() is None, first.output()
    assert (own.stat().st_mode & 0o777) == 0o700
    second = start_agent(wait=False)
    assert second.wait(timeout=10) == 0
    assert "已在运行" in second.output(), "one agent, not two side by side"
    assert list(taken.iterdir()) == []
    assert first.stop() == 0
    assert not (agent_env.sockets / "tray.sock").exists()


def test_sigint_takes_the_quit_path(start_agent):
    a = start_agent()
    assert a.stop(signal.SIGINT) == 0
    assert "已退出" in a.output()


def test_missing_home_and_unwritable_data_dir_are_reported_not_fatal(start_agent, agent_env):
    env = AgentEnv(agent_env.root / "nohome", agent_env.env.get("ORBIX_CLOUD_URL"))
    for k in ("LOCALAPPDATA", "HOME"):
        env.env.pop(k)
    a = start_agent(env=env)
    a.wait_output("LOCALAPPDATA 和 HOME 都未设置")
    assert (env.config / "HalvardCounter").is_dir()
    assert a.stop() == 0

    blocked = AgentEnv(agent_env.root / "blocked", agent_env.env.get("ORBIX_CLOUD_URL"))
    blocked.localappdata.write_text("a file where a folder should be")
    b = start_agent(env=blocked)
    b.wait_output("数据目录不可写")
    assert b.proc.poll() is None


def test_window_role_is_first_argument_only(agent_env):
    import subprocess
    r = subprocess.run([os.environ.get("HV_AGENT"), "--window"], env=agent_env.env, capture_output=True, timeout=20)
    assert r.returncode == 1 and "无法打开吧台界面".encode() in r.stderr  # the window role, without a display
    # "--window" elsewhere selects the tray role.
    r = subprocess.run([os.environ.get("HV_AGENT"), "--version", "--window"], env=agent_env.env,
                       capture_output=True, timeout=20)
    assert r.returncode == 0 and b"1.7.14" in r.stdout
