/*
 * figvane notebook loader: draws one chart whose output carries only its
 * configuration. The chart library comes from the Jupyter server that shows the
 * notebook (figvane's server extension serves it under the page's base URL) and
 * is loaded once per page: every output waits on the same promise per file,
 * kept on window, so charts that are on the page before the library arrives are
 * drawn when it does. Where the library cannot be had, the chart's element says
 * so in plain text.
 *
 * With lib.shared (a kernel that the server did not start), the library is
 * carried by another output of the notebook (see figvane.render.shared): the
 * chart draws as soon as the page has it, whichever output runs first, and
 * only when it has not come after a while are the server's files tried and
 * then the chart's element says how to draw it (it still draws if the
 * library comes later).
 *
 * Called as loader(element, configuration, options, {version, gl, shared}).
 */
(function (el, cfg, opts, lib) {
  "use strict";
  var w = window, d = document;
  var scripts = w.__figvaneScripts || (w.__figvaneScripts = {});

  function showError(text) {
    var box = d.createElement("div");
    box.className = "figvane-error";
    box.setAttribute("role", "alert");
    box.style.cssText = "box-sizing:border-box;height:100%;overflow:auto;padding:8px 10px;" +
      "border:1px dashed #c0392b;color:#922b21;background:#fdf2f2;font:13px/1.4 sans-serif;";
    box.textContent = text;
    el.textContent = "";
    el.appendChild(box);
    el.setAttribute("data-fv-error", "1");
  }

  // The server's base URL as the page states it (JupyterLab and Notebook 7 in
  // their configuration element, the classic notebook on the body), or null.
  function baseUrl() {
    var node = d.getElementById("jupyter-config-data");
    if (node) {
      try {
        var conf = JSON.parse(node.textContent || "{}");
        if (typeof conf.baseUrl === "string" && conf.baseUrl) { return conf.baseUrl; }
      } catch (e) {
        return null;
      }
    }
    return (d.body && d.body.getAttribute("data-base-url")) || null;
  }

  function load(name, present) {
    if (present()) { return Promise.resolve(); }
    var base = baseUrl();
    if (base === null) { return Promise.reject(new Error("no-server")); }
    var root = new URL(base.charAt(base.length - 1) === "/" ? base : base + "/", d.baseURI);
    var url = new URL("figvane/static/" + name + "?v=" + encodeURIComponent(lib.version), root).href;
    if (!scripts[url]) {
      scripts[url] = new Promise(function (resolve, reject) {
        var s = d.createElement("script");
        s.src = url;
        s.onload = function () { resolve(); };
        s.onerror = function () {
          // A later output (or the same cell run again) tries anew.
          delete scripts[url];
          if (s.parentNode) { s.parentNode.removeChild(s); }
          reject(new Error(url));
        };
        d.head.appendChild(s);
      });
    }
    return scripts[url];
  }

  function has(key) { return function () { return !!w[key]; }; }

  function fromServer() {
    var ready = Promise.all([load("echarts.min.js", has("echarts")), load("runtime.js", has("__figvane"))]);
    if (lib.gl) {
      ready = ready.then(function () { return load("echarts-gl.min.js", has("__figvaneGL")); });
    }
    return ready;
  }

  function draw() {
    try {
      w.__figvane.mount(el, cfg, opts);
    } catch (err) {
      showError("The chart could not be drawn: " + ((err && err.message) || err));
      if (w.console) { w.console.error(err); }
    }
  }

  if (lib.shared) {
    var done = false;
    var onPage = function () {
      // ECharts GL carried by an output that ran before ECharts did waits to be installed.
      if (w.__figvaneGLInstall && w.echarts) {
        try { w.__figvaneGLInstall(); } catch (e) { if (w.console) { w.console.error(e); } }
      }
      return !!w.echarts && !!w.__figvane && (!lib.gl || !!w.__figvaneGL);
    };
    var attempt = function () {
      if (done || !onPage()) { return false; }
      done = true;
      w.removeEventListener("figvane:library", attempt);
      if (el.getAttribute("data-fv-error")) { el.textContent = ""; el.removeAttribute("data-fv-error"); }
      draw();
      return true;
    };
    var carried = "This chart is drawn with the chart library that an earlier chart output of its notebook " +
      "carries, and that output is not on this page";
    if (attempt()) { return; }
    w.addEventListener("figvane:library", attempt);
    w.setTimeout(function () {
      if (done) { return; }
      var noServer = function () {
        // Collapsed outputs are not drawn, so the carrying one may be among them; a run of the notebook
        // would carry it into the same collapsed output again.
        var book = (el.closest && el.closest(".jp-Notebook")) || d;
        if (book.querySelector(".jp-OutputPlaceholder")) {
          showError("This chart is drawn with the chart library that an earlier chart output of its notebook " +
            "carries, and that output may be one of the collapsed outputs, which are not drawn. Expand them " +
            "(View > Expand All Outputs) and the chart is drawn; or install figvane where the Jupyter server " +
            "runs, so that the server serves the chart library to this page. Should the chart stay undrawn once " +
            "every output is expanded, the carrying output is gone: restart the kernel and run the notebook again.");
          return;
        }
        showError(carried + ", and the Jupyter server does not serve figvane's chart library. Restart the " +
          "kernel and run the notebook again, or open the notebook in JupyterLab with figvane installed.");
      };
      if (baseUrl() === null) {
        showError(carried + ". Show the whole notebook (trusted), or restart the kernel and run the notebook " +
          "again; figvane_save(chart, format=\"html\") writes a chart to a self-contained file.");
        return;
      }
      // Once the server has failed, later charts of the page do not ask it again.
      if (w.__figvaneNoServerLibrary) { noServer(); return; }
      fromServer().then(function () { attempt(); }, function () {
        w.__figvaneNoServerLibrary = true;
        if (!done) { noServer(); }
      });
    }, 2000);
    return;
  }

  fromServer().then(function () {
    if (!w.echarts || !w.__figvane) {
      showError("The chart library files loaded from the Jupyter server did not define the chart library.");
      return;
    }
    draw();
  }, function (err) {
    if (err && err.message === "no-server") {
      showError("This chart is drawn with the chart library that the Jupyter server with figvane installed " +
        "serves, and this page did not come from such a server. Open the notebook in JupyterLab with figvane " +
        "installed, or write the chart to a self-contained file with figvane_save(chart, format=\"html\").");
    } else {
      showError("The chart library could not be loaded from the Jupyter server (" + ((err && err.message) || err) +
        "). Check that figvane is installed where the server runs and that its server extension is enabled " +
        "(jupyter server extension list), then reload the page.");
    }
  });
})
