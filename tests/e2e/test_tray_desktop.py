"""The desktop tray: a real StatusNotifier icon with its menu, under a private
X display and session bus with a tray host of our own."""
import time

import pytest

from conftest import wait_until

xsession = pytest.importorskip("xsession")
dbus = pytest.importorskip("dbus")


@pytest.fixture
def display():
    try:
        x = xsession.Xvfb()
    except RuntimeError as e:
        pytest.skip(f"no X server for the desktop tray: {e}")
    yield x
    x.stop()


@pytest.fixture
def bus():
    b = xsession.SessionBus()
    yield b
    b.stop()


def menu_items(conn, name, menu_path):
    menu = dbus.Interface(conn.get_object(name, menu_path), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, [])
    items = []
    for child in layout[2]:
        cid, props, _ = child
        items.append({"id": int(cid), **{str(k): (v if not isinstance(v, dbus.String) else str(v))
                                          for k, v in props.items()}})
    return menu, items


def test_without_a_tray_host_the_agent_runs_without_icon(start_agent, display):
    a = start_agent(headless=False, extra_env={"DISPLAY": display.display, "NO_AT_BRIDGE": "1"})
    out = a.wait_output("没有托盘宿主")
    assert out.count("没有托盘宿主") == 1
    assert [i["title"] for i in a.tray_items() if not i["separator"]] == ["打开吧台界面", "开机自动启动", "退出"]
    a.click("退出")
    assert a.wait() == 0


def test_icon_menu_check_item_and_quit(start_agent, agent_env, display, bus):
    host = xsession.TrayHost(bus)
    try:
        a = start_agent(headless=False, extra_env={"DISPLAY": display.display, "DBUS_SESSION_BUS_ADDRESS": bus.address,
                                   "NO_AT_BRIDGE": "1"}, wait=False)
        name, path = host.next_item()
        conn = dbus.bus.BusConnection(bus.address)
        props = dbus.Interface(conn.get_object(name, path), "org.freedesktop.DBus.Properties")
        wait_until(lambda: str(props.Get("org.kde.StatusNotifierItem", "Title")) == "吧台端 v1.7.14（后台运行中）",
                   what="tooltip title")
        icon = str(props.Get("org.kde.StatusNotifierItem", "IconName"))
        with open(icon, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"

        menu_path = props.Get("org.kde.StatusNotifierItem", "Menu")
        menu, items = menu_items(conn, name, menu_path)
        assert [i.get("label", "—" if i.get("type") == "separator" else None) for i in items] == \
            ["打开吧台界面", "—", "开机自动启动", "退出"]
        check = items[2]
        assert check.get("toggle-type") == "checkmark"
        assert int(check.get("toggle-state")) == 1
        wait_until(agent_env.autostart_file.exists, what="autostart entry")

        menu.Event(check["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        wait_until(lambda: not agent_env.autostart_file.exists(), what="autostart removed")
        wait_until(lambda: int(menu_items(conn, name, menu_path)[1][2].get("toggle-state")) == 0,
                   what="item unticked")

        quit_id = items[3]["id"]
        menu.Event(quit_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        try:
            menu.Event(quit_id, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        except dbus.DBusException:
            pass  # the menu may already be gone
        assert a.wait(timeout=15) == 0
        assert a.output().count("吧台端已退出") == 1
    finally:
        host.stop()
