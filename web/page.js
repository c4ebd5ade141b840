// The page's side of korvex-update in a browser: the host object the core
// calls (globalThis.korvexHost), the WebHID device registry behind it, and the
// view the core renders into. The contract with the module is in docs/web.md,
// "How the page and the core talk".
//
// The core runs on this one thread and, through Asyncify, suspends itself
// while it waits (a pause, a dialog, a report write). While it is suspended
// nothing may call into it, so every call into the module goes through one
// promise chain (core.call); events that arrive meanwhile are queued for the
// core and handled after the call under way has returned.

(() => {
    "use strict";

    // ---------------------------------------------------------------------
    // Constants

    // The chooser's filters: every row of the core's device table, read from
    // the module, since a pad that restarts after a boot-mode update comes back
    // under another row's IDs, which must be grantable as well.
    let deviceFilters = [];

    // The core refuses larger packages (kMaxPackageBytes); refusing here first
    // keeps a wrong file (a disk image, a video) out of the module's memory.
    const MAX_PACKAGE_BYTES = 16 * 1024 * 1024;

    // A kernel reader keeps a bounded queue and drops the oldest reports when
    // nobody reads; so does the page, so a pad streaming input reports while
    // the core is busy elsewhere cannot fill the memory.
    const MAX_QUEUED_REPORTS = 1024;

    // Exports that may suspend the core (Asyncify): ccall must be told, or it
    // would return before the call has ended.
    const ASYNC_EXPORTS = new Set(["korvex_start", "korvex_device_changed", "korvex_choose_package", "korvex_press"]);

    // Text ids of korvex_text (src/web/PageTexts.h).
    const TEXT = {
        upgraded: 4,
        title: 6,
        usbUpdate: 12,
        resetHint: 16,
        connectPad: 100,
        instructions: 101,
        reconnect: 102,
        firmwarePackage: 103,
        noWebHid: 104,
        ok: 105,
        cancel: 106,
    };

    // Message box kinds of ask(), as the core numbers them (MessageKind).
    const KIND_NOTICE = 0;

    // The few texts the page needs where the core cannot give them: before the
    // module has loaded, when it fails to load, and for refusals the page makes
    // itself. Everything else comes from korvex_text.
    const OWN_TEXTS = {
        en: {
            loading: "Loading…",
            loadFailed: "The updater could not be loaded: {0}",
            coreFailed: "The updater stopped: {0}. Reload the page to start again.",
            tooLarge: "{0} is larger than 16 MiB, which no firmware package is. Choose the firmware package again.",
            unreadable: "{0} could not be read: {1}",
            chooserFailed: "The browser did not open its device chooser: {0}",
        },
        "zh-CN": {
            loading: "正在加载…",
            loadFailed: "无法加载更新程序：{0}",
            coreFailed: "更新程序已停止：{0}。请重新加载页面。",
            tooLarge: "{0} 大于 16 MiB，不可能是固件包。请重新选择固件包。",
            unreadable: "无法读取 {0}：{1}",
            chooserFailed: "浏览器没有打开设备选择窗口：{0}",
        },
    };

    // ---------------------------------------------------------------------
    // Language

    // The core's rule (Simplified Chinese for a zh tag that names neither the
    // traditional script nor Taiwan, Hong Kong or Macao), used until the
    // module answers; then the language of the core's own texts decides, so
    // that <html lang> always names the language the page is shown in.
    function guessLanguage(tag) {
        const parts = String(tag || "").toLowerCase().split(/[-_]/);
        if (parts[0] !== "zh") return "en";
        return parts.some((part) => ["hant", "tw", "hk", "mo"].includes(part)) ? "en" : "zh-CN";
    }

    let pageLanguage = guessLanguage(navigator.language);

    function setPageLanguage(language) {
        pageLanguage = language;
        document.documentElement.lang = language;
    }

    function ownText(key, ...values) {
        const table = OWN_TEXTS[pageLanguage] || OWN_TEXTS.en;
        return table[key].replace(/\{(\d)\}/g, (_, index) => String(values[Number(index)]));
    }

    // The core's texts keep the string table's CR LF line ends; CSS treats a
    // CR as a space, so only LF may reach the page.
    function displayText(text) {
        return String(text).replace(/\r\n?/g, "\n");
    }

    // ---------------------------------------------------------------------
    // Elements

    const $ = (id) => document.getElementById(id);
    const view = {
        title: $("title"),
        status: $("status"),
        panel: $("panel"),
        progress: $("progress"),
        instructions: $("instructions"),
        connect: $("connect"),
        packageLabel: $("package-label"),
        packageInput: $("package"),
        update: $("update"),
        done: $("done"),
        reconnect: $("reconnect"),
        hint: $("hint"),
        dialog: $("dialog"),
        dialogCaption: $("dialog-caption"),
        dialogText: $("dialog-text"),
        dialogOk: $("dialog-ok"),
        dialogCancel: $("dialog-cancel"),
    };

    function showStatus(text) {
        view.status.textContent = text;
    }

    // ---------------------------------------------------------------------
    // The chain into the module

    // Every call into the module runs as one step of this chain, after the
    // step before it has ended, suspended waits included. A step that fails
    // does not stop the chain: the next one still runs (and a module that has
    // aborted fails it again, which is then reported).
    class CoreChain {
        constructor(modulePromise) {
            this.module = null;
            this.failed = false;
            // A module that did not load is said by the loader; the steps
            // queued behind it then fail without a second message.
            this.tail = modulePromise.then(
                (module) => {
                    this.module = module;
                },
                () => {
                    this.failed = true;
                },
            );
        }

        // Runs `step(module)` once every earlier step has ended; the promise
        // is the step's result.
        run(step) {
            const result = this.tail.then(() => {
                if (!this.module) throw new Error("the module is not loaded");
                return step(this.module);
            });
            this.tail = result.then(
                () => undefined,
                (error) => this.reportFailure(error),
            );
            return result;
        }

        // One export by name, as ccall takes it; the exports that may suspend
        // are called as such whatever the caller says.
        call(name, returnType, argTypes, args, options) {
            const async = ASYNC_EXPORTS.has(name) || Boolean(options && options.async);
            return this.run((module) =>
                module.ccall(name, returnType, argTypes || [], args || [], async ? { async: true } : undefined),
            );
        }

        // Resolves when no step runs or waits: a step that queues another
        // (a device change during an update) is waited for too.
        async idle() {
            let tail;
            do {
                tail = this.tail;
                await tail;
            } while (tail !== this.tail);
        }

        reportFailure(error) {
            console.error("korvex-update: a call into the core failed", error);
            if (this.failed) return;
            this.failed = true;
            showStatus(ownText("coreFailed", errorText(error)));
        }
    }

    function errorText(error) {
        if (error && typeof error === "object" && "message" in error) return error.message;
        return String(error);
    }

    // The module object: the one handed to createKorvexModule becomes it, so
    // the host can read its memory even before the promise resolves.
    const moduleArgument = {
        print: (line) => console.log(line),
        printErr: (line) => console.warn(line),
    };
    let Module = moduleArgument;

    // Memory can grow during any call, which detaches every earlier view of
    // it: always take Module.HEAPU8 afresh, never keep it.
    function heap() {
        return Module.HEAPU8;
    }

    // ---------------------------------------------------------------------
    // Device registry

    // Every device this page has been granted, with its path. A path names
    // one HIDDevice object for the page's whole life and is never given to
    // another, so a path the core kept for a pad that left can never open a
    // different one. A pad that comes back is a new object with a new path.
    const devicePaths = new Map(); // HIDDevice -> "webhid:N"
    let nextDeviceNumber = 1;
    // Those of them that are plugged in now.
    const connectedDevices = new Set();

    // Open devices: the input-report listener is the device's, the queues are
    // the handles'. A device is closed when its last handle is.
    const openDevices = new Map(); // HIDDevice -> { handles: Set<number>, listener, pending }
    const handles = new Map(); // number -> { device, queue: [{reportId, bytes}], gone }
    let nextHandle = 1;
    let lastError = "";

    // Device changes the core has not taken yet (hidTakeEvents).
    let pendingEvents = [];
    let deviceChangeScheduled = false;

    // The pads this tab holds (padHold): hold number -> the lock's release.
    const padHolds = new Map();
    let nextPadHold = 1;
    // The locks another tab holds that this one waits to see let go.
    const awaitedLocks = new Set();

    function registerDevice(device) {
        if (!devicePaths.has(device)) devicePaths.set(device, `webhid:${nextDeviceNumber++}`);
        connectedDevices.add(device);
    }

    function deviceOfPath(path) {
        for (const [device, devicePath] of devicePaths) if (devicePath === path) return device;
        return null;
    }

    function deviceGone(device) {
        return !connectedDevices.has(device);
    }

    // A handle's device has left: the disconnect event said so, or the
    // browser has closed the device under it, which it does first.
    function handleGone(handle) {
        return handle.gone || !handle.device.opened;
    }

    // Tells the core about a change: queued for hidTakeEvents, then one
    // korvex_device_changed on the chain. One pending call takes every event
    // queued before it runs, so a second one is only scheduled once the first
    // has started.
    function queueDeviceEvent(kind) {
        pendingEvents.push(kind);
        if (deviceChangeScheduled) return;
        deviceChangeScheduled = true;
        core.run((module) => {
            deviceChangeScheduled = false;
            return module.ccall("korvex_device_changed", null, [], [], { async: true });
        }).catch(() => {}); // reported by the chain
    }

    function onDeviceConnected(device) {
        registerDevice(device);
        queueDeviceEvent("arrival");
    }

    function onDeviceDisconnected(device) {
        connectedDevices.delete(device);
        // The handles see it at their next read or write, after the reports
        // that came before it: a pad that answers and then restarts must
        // still have its answer read.
        for (const handle of handles.values()) if (handle.device === device) handle.gone = true;
        const entry = openDevices.get(device);
        if (entry) dropEntry(device, entry);
        queueDeviceEvent("removal");
    }

    function hex4(number) {
        return Number(number).toString(16).padStart(4, "0");
    }

    // Waits, without holding anything, until another tab lets go of a pad's
    // lock, then has the core look at the pad again, as after an arrival:
    // the core itself cannot wait for it (docs/web.md).
    function awaitLockFree(name) {
        if (awaitedLocks.has(name)) return;
        awaitedLocks.add(name);
        navigator.locks
            .request(name, () => undefined)
            .catch((error) => console.warn("korvex-update: waiting for the pad's lock failed", error))
            .finally(() => {
                awaitedLocks.delete(name);
                queueDeviceEvent("arrival");
            });
    }

    function dropEntry(device, entry) {
        device.removeEventListener("inputreport", entry.listener);
        if (openDevices.get(device) === entry) openDevices.delete(device);
    }

    // The device opened once for all its handles. An open or a close still
    // under way is waited for: starting another on top of it would fail.
    async function openDevice(device) {
        let entry = openDevices.get(device);
        if (entry && entry.pending) {
            await entry.pending.catch(() => undefined);
            entry = openDevices.get(device);
        }
        if (entry && device.opened) return entry;
        if (entry) dropEntry(device, entry);

        entry = { handles: new Set(), listener: null, pending: null };
        entry.listener = (event) => {
            const data = event.data;
            // The event's view belongs to the browser: copy what it holds.
            const bytes = new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
            for (const number of entry.handles) {
                const handle = handles.get(number);
                if (!handle) continue;
                if (handle.queue.length >= MAX_QUEUED_REPORTS) handle.queue.shift();
                handle.queue.push({ reportId: event.reportId, bytes });
            }
        };
        openDevices.set(device, entry);
        device.addEventListener("inputreport", entry.listener);
        if (!device.opened) {
            entry.pending = device.open();
            try {
                await entry.pending;
            } catch (error) {
                dropEntry(device, entry);
                throw error;
            } finally {
                entry.pending = null;
            }
        }
        return entry;
    }

    function closeHandle(number) {
        const handle = handles.get(number);
        if (!handle) return;
        handles.delete(number);
        const entry = openDevices.get(handle.device);
        if (!entry) return;
        entry.handles.delete(number);
        if (entry.handles.size > 0) return;
        const device = handle.device;
        device.removeEventListener("inputreport", entry.listener);
        // Kept in the map until closed, so that an open meanwhile waits for it.
        entry.pending = (device.opened ? device.close() : Promise.resolve())
            .catch((error) => console.warn("korvex-update: closing the device failed", error))
            .finally(() => {
                if (openDevices.get(device) === entry) openDevices.delete(device);
            });
    }

    // ---------------------------------------------------------------------
    // The host object the core calls (docs/web.md). The async methods are
    // awaited by the core through Asyncify, which has no way to pass a
    // rejection on: a rejected promise would leave the core suspended for
    // good. Each of them therefore catches everything and answers a number.

    globalThis.korvexHost = {
        render(json) {
            renderState(JSON.parse(json));
        },

        ask(kind, text, caption) {
            return showDialog(kind, text, caption).catch((error) => {
                console.error("korvex-update: the dialog failed", error);
                return kind === KIND_NOTICE ? 1 : 0;
            });
        },

        hidList() {
            const list = [];
            for (const [device, path] of devicePaths) {
                if (!connectedDevices.has(device)) continue;
                list.push({ path, vendorId: device.vendorId, productId: device.productId });
            }
            return JSON.stringify(list);
        },

        async hidOpen(path) {
            const device = deviceOfPath(path);
            if (!device || deviceGone(device)) {
                lastError = `${path}: no such device is connected`;
                return 0;
            }
            try {
                const entry = await openDevice(device);
                if (deviceGone(device)) {
                    lastError = `${path}: the device was disconnected while it opened`;
                    return 0;
                }
                const number = nextHandle++;
                handles.set(number, { device, queue: [], gone: false });
                entry.handles.add(number);
                return number;
            } catch (error) {
                lastError = `${path}: ${errorText(error)}`;
                return 0;
            }
        },

        hidLastError() {
            return lastError;
        },

        async hidWrite(handle, reportId, pointer, length) {
            const open = handles.get(handle);
            if (!open || handleGone(open)) return -1;
            // Copied before the wait: the core's buffer may be reused, and the
            // heap may grow, by the time the browser takes the bytes.
            const bytes = heap().slice(pointer, pointer + length);
            try {
                await open.device.sendReport(reportId, bytes);
                return 1;
            } catch (error) {
                lastError = `sendReport(${reportId}, ${length} bytes): ${errorText(error)}`;
                // A write cut off by the pad leaving may fail before the
                // browser has told of the removal; a moment's wait lets the
                // core hear "gone" rather than "failed" in that case.
                await new Promise((resolve) => setTimeout(resolve, 50));
                return handleGone(open) || deviceGone(open.device) ? -1 : 0;
            }
        },

        hidRead(handle, pointer, capacity) {
            const open = handles.get(handle);
            if (!open) return -1;
            if (open.queue.length === 0) return handleGone(open) ? -1 : 0;
            if (capacity <= 0) return 0;
            const report = open.queue.shift();
            // As a kernel reader does, a report longer than the buffer is cut.
            const count = Math.min(capacity, report.bytes.length + 1);
            const memory = heap();
            memory[pointer] = report.reportId;
            memory.set(report.bytes.subarray(0, count - 1), pointer + 1);
            return count;
        },

        hidClose(handle) {
            closeHandle(handle);
        },

        // Where a pad is, for its hold: WebHID tells no port, so its IDs and
        // product name, the same in every tab of this page.
        hidPlace(path) {
            const device = deviceOfPath(path);
            if (!device) return "";
            return `${hex4(device.vendorId)}:${hex4(device.productId)}:${device.productName || ""}`;
        },

        // Takes the Web Lock of a pad's place for this tab: a hold number
        // (> 0), 0 while another tab holds it, -1 without Web Locks. The
        // browser lets go of a tab's locks when the tab goes.
        padHold(place) {
            if (!navigator.locks) return Promise.resolve(-1);
            const name = `korvex-update-pad ${place}`;
            return new Promise((resolve) => {
                navigator.locks
                    .request(name, { ifAvailable: true }, (lock) => {
                        if (!lock) {
                            resolve(0);
                            awaitLockFree(name);
                            return undefined;
                        }
                        const number = nextPadHold++;
                        return new Promise((release) => {
                            padHolds.set(number, release);
                            resolve(number);
                        });
                    })
                    .catch((error) => {
                        console.warn("korvex-update: the pad's lock failed", error);
                        resolve(-1);
                    });
            });
        },

        padRelease(number) {
            const release = padHolds.get(number);
            padHolds.delete(number);
            if (release) release();
        },

        hidTakeEvents() {
            const events = pendingEvents;
            pendingEvents = [];
            return JSON.stringify(events);
        },

        language() {
            return navigator.language || "en";
        },
    };

    // ---------------------------------------------------------------------
    // The view

    const texts = {}; // id -> text, read once the module has loaded
    let lastState = null;
    // The focus the core's rule wants for an enabled button, held back while
    // a dialog is open and given when it closes.
    let updateFocusOwed = false;
    // How the renders after an update run are watched for a pad that left
    // (see noteAfterRun): null when they are not, "next" for the first render
    // only, "gone" until one shows no pad or the user does something else.
    let watchAfterRun = null;

    function text(id) {
        return texts[id] !== undefined ? texts[id] : "";
    }

    function renderState(state) {
        const wasEnabled = lastState ? lastState.buttonEnabled : false;
        lastState = state;

        // The core's state has no title until its start has found the pad;
        // the page keeps the plain one meanwhile.
        const title = state.title || text(TEXT.title);
        view.title.textContent = title;
        document.title = title;

        view.update.disabled = !state.buttonEnabled || runInProgress;

        const progress = Math.max(0, Math.min(100, Math.round(Number(state.progress) || 0)));
        view.progress.value = progress;
        view.progress.setAttribute("aria-valuenow", String(progress));

        view.done.hidden = !state.doneShown;

        // Another tab or program holds the pad: its words stand in for the
        // instructions, which ask for a click the button cannot take.
        const instructions = state.notice ? state.notice : displayText(text(TEXT.instructions));
        if (view.instructions.textContent !== instructions) view.instructions.textContent = instructions;

        if (state.buttonEnabled) view.reconnect.textContent = "";
        if (watchAfterRun) noteAfterRun(state);

        // The core's rule: an enabled button is the default and holds the
        // focus. Given when it becomes enabled, not on every render, so that
        // a title change does not pull the focus from where the user put it.
        if (state.buttonEnabled && !wasEnabled && !runInProgress) {
            if (view.dialog.open) updateFocusOwed = true;
            else view.update.focus();
        }
        if (!state.buttonEnabled) updateFocusOwed = false;
    }

    // After an update the pad restarts, and after a boot-mode update it comes
    // back as another device, which this page has not been granted: it has to
    // be connected again through the chooser. Said when a render after the
    // run shows no pad the button could update: after a successful run the
    // pad may leave a while later, so the renders are watched until it does;
    // after any other end only the next one counts, so that a pad unplugged
    // long after a cancelled run is not taken for one that restarted.
    function noteAfterRun(state) {
        if (state.buttonEnabled) {
            if (watchAfterRun === "next") watchAfterRun = null;
            return;
        }
        watchAfterRun = null;
        view.reconnect.textContent = displayText(text(TEXT.reconnect));
        if (!view.dialog.open) view.connect.focus();
    }

    function applyTexts() {
        view.title.textContent = text(TEXT.title);
        document.title = text(TEXT.title);
        view.instructions.textContent = displayText(text(TEXT.instructions));
        view.connect.textContent = text(TEXT.connectPad);
        view.packageLabel.textContent = text(TEXT.firmwarePackage);
        view.update.textContent = text(TEXT.usbUpdate);
        view.progress.setAttribute("aria-label", text(TEXT.usbUpdate));
        view.done.textContent = displayText(text(TEXT.upgraded));
        view.hint.textContent = displayText(text(TEXT.resetHint));
        view.dialogOk.textContent = text(TEXT.ok) || "OK";
        view.dialogCancel.textContent = text(TEXT.cancel) || "Cancel";
    }

    // ---------------------------------------------------------------------
    // Dialogs

    // One box at a time: a page notice asked while the core waits on its own
    // box follows it rather than replacing it.
    let dialogQueue = Promise.resolve();

    function showDialog(kind, message, caption) {
        const answer = dialogQueue.then(() => openDialog(kind, message, caption));
        dialogQueue = answer.catch(() => undefined);
        return answer;
    }

    // Ok answers 1 and Cancel 0. Escape and closing answer Cancel, except on a
    // notice: it has only Ok, and the core takes a closed notice as read.
    function openDialog(kind, message, caption) {
        return new Promise((resolve) => {
            const dialog = view.dialog;
            const notice = kind === KIND_NOTICE;
            const returnFocus = document.activeElement;

            // An empty caption stands for the application's name.
            view.dialogCaption.textContent = displayText(caption || text(TEXT.title) || document.title);
            view.dialogText.textContent = displayText(message);
            view.dialogCancel.hidden = notice;
            dialog.returnValue = "";

            const onClose = () => {
                dialog.removeEventListener("close", onClose);
                const answered = dialog.returnValue;
                const answer = answered === "ok" ? 1 : answered === "cancel" ? 0 : notice ? 1 : 0;
                restoreFocus(returnFocus);
                resolve(answer);
            };
            dialog.addEventListener("close", onClose);
            dialog.showModal();
            view.dialogOk.focus();
        });
    }

    function restoreFocus(previous) {
        if (updateFocusOwed && !view.update.disabled) {
            updateFocusOwed = false;
            view.update.focus();
            return;
        }
        if (previous && previous !== document.body && previous.isConnected && !previous.disabled) previous.focus();
    }

    view.dialogOk.addEventListener("click", () => view.dialog.close("ok"));
    view.dialogCancel.addEventListener("click", () => view.dialog.close("cancel"));

    // ---------------------------------------------------------------------
    // The update button and the package

    // True from a press until korvex_press has returned: the button starts
    // nothing meanwhile, and leaving the page asks first.
    let runInProgress = false;
    // The button opened the file picker: the file chosen there starts the
    // run, as the desktop's file dialog does. A file chosen through the input
    // by itself only becomes the package for the next press.
    let pressWaitsForFile = false;

    function chosenFile() {
        const files = view.packageInput.files;
        return files && files.length > 0 ? files[0] : null;
    }

    function onUpdatePressed() {
        if (runInProgress || view.update.disabled) return;
        const file = chosenFile();
        if (file) {
            runUpdate(file);
            return;
        }
        // The picker needs the user's gesture: opened here, in the handler.
        pressWaitsForFile = true;
        view.packageInput.click();
    }

    function onPackageChosen() {
        const waited = pressWaitsForFile;
        pressWaitsForFile = false;
        const file = chosenFile();
        if (waited && file && !view.update.disabled) runUpdate(file);
    }

    function setRunning(running) {
        runInProgress = running;
        document.body.dataset.running = running ? "1" : "0";
        if (running) {
            view.update.disabled = true;
            return;
        }
        const enabled = Boolean(lastState && lastState.buttonEnabled);
        view.update.disabled = !enabled;
        // The button was held disabled through the run, so the render that
        // enabled it at the run's end gave it no focus: it takes it now.
        if (enabled && !view.reconnect.textContent) {
            if (view.dialog.open) updateFocusOwed = true;
            else view.update.focus();
        }
    }

    async function notice(message) {
        await showDialog(KIND_NOTICE, message, text(TEXT.title));
    }

    // Reads the package afresh (the file may have changed since it was
    // chosen), hands its bytes to the core and presses the core's button.
    async function runUpdate(file) {
        setRunning(true);
        watchAfterRun = null;
        view.reconnect.textContent = "";
        try {
            if (file.size > MAX_PACKAGE_BYTES) {
                await notice(ownText("tooLarge", file.name));
                return;
            }
            let bytes;
            try {
                bytes = new Uint8Array(await file.arrayBuffer());
            } catch (error) {
                await notice(ownText("unreadable", file.name, errorText(error)));
                return;
            }
            // The file may have grown since its size was read.
            if (bytes.length > MAX_PACKAGE_BYTES) {
                await notice(ownText("tooLarge", file.name));
                return;
            }
            // Allocation, copy, call and release in one step: nothing else may
            // run in the module between them. The call may suspend (a refused
            // package is told in a notice), so the memory is released only
            // once it has returned.
            const taken = await core.run(async (module) => {
                const pointer = module._malloc(Math.max(1, bytes.length));
                if (!pointer) throw new Error(`no memory for ${bytes.length} bytes`);
                try {
                    module.HEAPU8.set(bytes, pointer);
                    return await module.ccall(
                        "korvex_choose_package",
                        "number",
                        ["string", "number", "number"],
                        [file.name, pointer, bytes.length],
                        { async: true },
                    );
                } finally {
                    module._free(pointer);
                }
            });
            // Refused: the core has told the user why, as a run's refusal.
            if (taken !== 0) return;
            await core.call("korvex_press", null, [], []);
            // Whether the pad is still there shows in the state at the run's
            // end, or, when it leaves a moment later, in a render after it.
            if (lastState) {
                watchAfterRun = lastState.doneShown ? "gone" : "next";
                if (!lastState.buttonEnabled) noteAfterRun(lastState);
            }
        } catch (error) {
            // Reported by the chain; the page stays usable for a reload.
            console.error("korvex-update: the update did not run", error);
        } finally {
            setRunning(false);
        }
    }

    view.update.addEventListener("click", onUpdatePressed);
    view.packageInput.addEventListener("change", onPackageChosen);
    // Cancelling the picker: the next file chosen through the input is only
    // a choice, not a press.
    view.packageInput.addEventListener("cancel", () => {
        pressWaitsForFile = false;
    });
    view.packageInput.addEventListener("click", (event) => {
        // The user's own click on the input, not the button's call above.
        if (event.isTrusted) pressWaitsForFile = false;
    });

    window.addEventListener("beforeunload", (event) => {
        if (!runInProgress) return;
        // The browser asks in its own words whether to leave: leaving now
        // stops the update half way.
        event.preventDefault();
        event.returnValue = "";
    });

    // ---------------------------------------------------------------------
    // Connecting a pad

    function onConnectPressed() {
        if (!navigator.hid) return;
        watchAfterRun = null;
        // Called straight from the click: the chooser needs the user's gesture.
        navigator.hid
            .requestDevice({ filters: deviceFilters })
            .then((devices) => {
                if (devices.length === 0) return; // the user closed the chooser
                view.reconnect.textContent = "";
                for (const device of devices) registerDevice(device);
                queueDeviceEvent("arrival");
            })
            .catch((error) => showStatus(ownText("chooserFailed", errorText(error))));
    }

    view.connect.addEventListener("click", onConnectPressed);

    // ---------------------------------------------------------------------
    // Start

    function loadModuleScript() {
        return new Promise((resolve, reject) => {
            const script = document.createElement("script");
            script.src = "korvex-web.js";
            script.onload = () => resolve();
            script.onerror = () => reject(new Error("korvex-web.js did not load"));
            document.head.appendChild(script);
        });
    }

    async function createModule() {
        await loadModuleScript();
        if (typeof globalThis.createKorvexModule !== "function")
            throw new Error("korvex-web.js holds no createKorvexModule");
        Module = await globalThis.createKorvexModule(moduleArgument);
        return Module;
    }

    // Devices granted on an earlier visit are found again before the core
    // starts, so that its start finds a pad that is already plugged in.
    async function findGrantedDevices() {
        if (!navigator.hid) return;
        try {
            for (const device of await navigator.hid.getDevices()) registerDevice(device);
        } catch (error) {
            console.warn("korvex-update: the granted devices could not be listed", error);
        }
    }

    document.documentElement.lang = pageLanguage;
    document.body.dataset.running = "0";
    view.connect.disabled = true;
    showStatus(ownText("loading"));

    const modulePromise = Promise.all([createModule(), findGrantedDevices()]).then(([module]) => module);
    const core = new CoreChain(modulePromise);
    window.korvexPage = { core };

    if (navigator.hid) {
        navigator.hid.addEventListener("connect", (event) => onDeviceConnected(event.device));
        navigator.hid.addEventListener("disconnect", (event) => onDeviceDisconnected(event.device));
    }

    modulePromise.catch((error) => {
        console.error("korvex-update: the module did not load", error);
        showStatus(ownText("loadFailed", errorText(error)));
    });

    // The texts first, so that the page is laid out in its language before the
    // core's first render, then the start.
    core.run((module) => {
        for (const id of Object.values(TEXT)) texts[id] = module.ccall("korvex_text", "string", ["number"], [id]);
        deviceFilters = JSON.parse(module.ccall("korvex_device_filters", "string", [], []));
        // The language the core chose shows in its texts.
        setPageLanguage(/[\u3400-\u9fff]/.test(text(TEXT.connectPad) + text(TEXT.ok)) ? "zh-CN" : "en");
        applyTexts();
        view.panel.hidden = false;
        if (navigator.hid) {
            showStatus("");
            view.connect.disabled = false;
        } else {
            showStatus(displayText(text(TEXT.noWebHid)));
            view.connect.disabled = true;
        }
    }).catch(() => {});

    core.call("korvex_start", null, [], []).then(
        () => {
            document.body.dataset.ready = "1";
        },
        () => {},
    );
})();
