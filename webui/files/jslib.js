/* Script library of the Brevant configuration pages.
 *
 * Every page loads it. It adds the boot nonce to the links and requests the
 * pages open, switches the submenu frame, opens the help window, follows a
 * restart of the appliance, tracks changes in forms and submits them,
 * reorders list rows by dragging, shows the loading message, and converts
 * characters outside Latin-1 to and from decimal character references (the
 * form in which the appliance stores them).
 */

/* Set by the page head; empty while the page has none. */
var nonce = "";
/* True once a reboot was asked for (set in the "toplogo" frame). */
var reboot_initiated = false;
/* Sent as If-Modified-Since so that no cache answers a probe. */
var epochGMT = "Thu, 01 Jan 1970 00:00:00 GMT";
/* True while a text area has the focus: Enter then stays in it. */
var in_text_area = false;

/* ---- Links and requests ------------------------------------------------ */

function noncify(href) {
  if (!nonce || href == null) return href;
  href = String(href);
  if (href.indexOf("@@=") >= 0) return href;
  if (href.indexOf("/cgi-bin/") != 0 && href.indexOf("cgi_") != 0) return href;
  var hash = "";
  var h = href.indexOf("#");
  if (h >= 0) {
    hash = href.substring(h);
    href = href.substring(0, h);
  }
  return href + (href.indexOf("?") >= 0 ? "&" : "?") + "@@=" + nonce + hash;
}

function contentFrame() {
  try {
    return top.frames["content"] || null;
  } catch (e) {
    return null;
  }
}

function activateContent(href) {
  var f = contentFrame();
  var target = noncify(href);
  if (f) f.location.href = target;
  else window.location.href = target;
}

/* The submenu frame shows the submenu of a top-menu entry; activating an
 * entry also opens its info page in the content frame. */
function subMenuFrame() {
  try {
    return top.frames["submenu"] || null;
  } catch (e) {
    return null;
  }
}

function replaceSubMenu(page, label) {
  var f = subMenuFrame();
  var target = noncify("/cgi-bin/" + page + "?menu=" + label);
  if (f) f.location.replace(target);
}

function activateSubMenu(page, label) {
  var f = subMenuFrame();
  if (f) f.location.href = noncify("/cgi-bin/" + page + "?menu=" + label);
  activateContent("/cgi-bin/" + page + "?info=" + label);
}

function reloadContent(n, href) {
  if (document.body) document.body.style.cursor = "wait";
  var f = contentFrame();
  var here = f ? f.location.pathname + f.location.search : window.location.href;
  setTimeout(function () { activateContent(href || here); }, n);
}

function helpWindow(hash, aref) {
  var anchor = aref ? String(aref) : "";
  if (anchor.charAt(0) != "#") {
    var f = contentFrame();
    var section = "";
    try {
      if (f && f.helpsection) section = String(f.helpsection);
    } catch (e) {
      section = "";
    }
    section = section.toLowerCase().replace(/[^a-z.]/g, "");
    anchor = section ? "#" + section : "";
  }
  var url = (hash ? "/" + hash + "/" : "/") + "help.html" + anchor;
  var w = window.open(url, "ima_help", "width=790,height=575,scrollbars=yes,resizable=yes");
  if (w) w.focus();
}

function loadUrl(url, callback) {
  var req;
  try {
    req = new XMLHttpRequest();
  } catch (e) {
    callback(null);
    return;
  }
  req.onreadystatechange = function () {
    if (req.readyState != 4) return;
    callback(req.status == 200 ? req.responseText : null);
  };
  try {
    req.open("GET", noncify(url), true);
    req.setRequestHeader("If-Modified-Since", epochGMT);
    req.send(null);
  } catch (e) {
    callback(null);
  }
}

function loadTVX(url, callback) {
  /* That browser only lets a page open a window from the user's click. */
  if (String(url).indexOf("srv=http") >= 0 && /MSIE [5-8]\./.test(navigator.userAgent)) {
    window.open("", "_blank");
  }
  loadUrl(url, callback);
}

/* ---- Following a restart ------------------------------------------------ */

function rebootProbe() {
  try {
    top.frames["toplogo"].reboot_initiated = true;
  } catch (e) {
    /* no frame set around this page */
  }
  reboot_initiated = true;
  nonce = "";
  setTimeout(function () { loadUrl("/", rebootCallback); }, 10000);
}

function rebootCallback(data) {
  if (data) {
    top.location.href = "/";
    return;
  }
  setTimeout(function () { loadUrl("/", rebootCallback); }, 5000);
}

/* ---- Change tracking ---------------------------------------------------- */

function ckobj(saveName) {
  this.save = saveName;
  this.changed = {};
  this.count = 0;
}

function fieldChanged(field) {
  var type = (field.type || "").toLowerCase();
  if (type == "checkbox" || type == "radio") return field.checked != field.defaultChecked;
  if (field.options) {
    for (var i = 0; i < field.options.length; i++) {
      if (field.options[i].selected != field.options[i].defaultSelected) return true;
    }
    return false;
  }
  return field.value != field.defaultValue;
}

function rowOf(element) {
  var e = element;
  while (e && e.tagName != "TR") e = e.parentNode;
  return e;
}

function markUserDisabled(box) {
  var row = rowOf(box);
  if (!row) return;
  if (!row.getAttribute("data-class")) row.setAttribute("data-class", row.className || "generic");
  var base = row.getAttribute("data-class");
  var alt = /_alt$/.test(base) ? "_alt" : "";
  row.className = box.checked ? "userdisabled" + alt : base;
}

function ckform(field, ck) {
  if (!field) return;
  if ((field.type || "").toLowerCase() == "checkbox" && field.name && field.name.indexOf("disable") == 0) {
    markUserDisabled(field);
  }
  if (!ck || !field.form) return;
  var key = field.name || field.id || "";
  var now = fieldChanged(field);
  if (now && !ck.changed[key]) ck.count++;
  if (!now && ck.changed[key]) ck.count--;
  ck.changed[key] = now;
  var save = field.form.elements[ck.save];
  if (save) save.disabled = ck.count <= 0;
}

function tafocus(area, ck) {
  in_text_area = true;
  var rows = parseInt(area.getAttribute("exprows"), 10);
  if (rows > 0 && area.rows < rows) area.rows = rows;
  var timer = setInterval(function () { ckform(area, ck); }, 100);
  area.onblur = function () {
    clearInterval(timer);
    in_text_area = false;
    ckform(area, ck);
  };
}

/* ---- Submitting ---------------------------------------------------------- */

function submitProcessForm(button) {
  var form = button.form;
  if (!form) return false;
  form.style.display = "none";
  var encodeField = form.elements["do_encode_pass"];
  var encodePass = encodeField && encodeField.value == "y";
  for (var i = 0; i < form.elements.length; i++) {
    var e = form.elements[i];
    var type = (e.type || "").toLowerCase();
    if ((type == "text" || e.tagName == "TEXTAREA") && e.value != "") {
      e.value = encode_unicode(e.value);
    } else if (type == "password") {
      var twin = form.elements["___" + e.name];
      if (twin) twin.value = encodePass ? encode_unicode(e.value) : e.value;
      e.disabled = true;
    }
  }
  var submit = form.elements["_SUBMIT_"];
  if (submit) submit.value = button.name + "=" + button.value;
  if (button.value == "Reconnect" || button.value == "Connect") {
    var note = document.getElementById("saving_form_data");
    if (note) {
      note.textContent = button.value + "ing. Please wait...";
      note.style.display = "block";
    }
  }
  form.submit();
  return false;
}

function dconfirm(entry) {
  return confirm("Are you sure you want to delete this " + entry + "?");
}

function expandCollapse(id, altId) {
  var e = document.getElementById(id);
  if (!e) return;
  var previous = e.style.display;
  e.style.display = previous == "none" ? "" : "none";
  if (altId) {
    var a = document.getElementById(altId);
    if (a) a.style.display = previous;
  }
}

/* ---- Row reordering -------------------------------------------------------
 * dragStart(event, row) on a row of a list table; the row follows the pointer
 * within its table body, and dragEnd writes the new order of the rows' ids
 * into the form field named by the table's "data-order" attribute, if any. */

var dragRow = null;

function dragStart(event, row) {
  dragRow = rowOf(row || (event && (event.target || event.srcElement)));
  if (!dragRow) return false;
  dragRow.style.opacity = "0.6";
  document.onmousemove = dragDo;
  document.onmouseup = dragEnd;
  return false;
}

function dragDo(event) {
  if (!dragRow) return true;
  event = event || window.event;
  var body = dragRow.parentNode;
  var over = rowOf(document.elementFromPoint(event.clientX, event.clientY));
  if (!over || over == dragRow || over.parentNode != body || over.className == "header") return false;
  var rect = over.getBoundingClientRect();
  if (event.clientY < rect.top + rect.height / 2) body.insertBefore(dragRow, over);
  else body.insertBefore(dragRow, over.nextSibling);
  return false;
}

function dragEnd() {
  document.onmousemove = null;
  document.onmouseup = null;
  if (!dragRow) return true;
  dragRow.style.opacity = "";
  var table = dragRow.parentNode;
  while (table && table.tagName != "TABLE") table = table.parentNode;
  var fieldName = table ? table.getAttribute("data-order") : null;
  if (fieldName) {
    var ids = [];
    var rows = dragRow.parentNode.rows;
    for (var i = 0; i < rows.length; i++) if (rows[i].id) ids.push(rows[i].id);
    var form = table.parentNode;
    while (form && form.tagName != "FORM") form = form.parentNode;
    var field = form ? form.elements[fieldName] : null;
    if (field) {
      field.value = ids.join(",");
      ckform(field, window.cko || null);
    }
  }
  dragRow = null;
  return false;
}

/* ---- Loading message ---------------------------------------------------- */

function displayLoadingMsg() {
  var msg = document.getElementById("_loadingmsg");
  var text = document.getElementById("_bodytext");
  if (msg) msg.style.display = "block";
  if (text) text.style.display = "none";
}

function hideLoadingMsg() {
  var msg = document.getElementById("_loadingmsg");
  var text = document.getElementById("_bodytext");
  if (msg) msg.style.display = "none";
  if (text) text.style.display = "block";
}

/* ---- Character references ----------------------------------------------- */

function encode_unicode(text) {
  var s = String(text);
  var out = "";
  for (var i = 0; i < s.length; i++) {
    var c = s.charCodeAt(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) {
      var low = s.charCodeAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i++;
      }
    }
    out += c >= 255 ? "&#" + c + ";" : s.charAt(i);
  }
  return out;
}

function decode_unicode(text) {
  return String(text).replace(/&#(\d+);/g, function (all, digits) {
    var c = parseInt(digits, 10);
    if (!(c >= 0 && c <= 0x10FFFF)) return all;
    if (c < 0x10000) return String.fromCharCode(c);
    c -= 0x10000;
    return String.fromCharCode(0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
  });
}
