# The Python counterpart of idle_floor, for idle_bench: a minimal tkinter window with the
# agent's widgets and texts, one thread that only waits, and, as the floor has libcurl ready,
# the standard library's HTTP client with TLS loaded (urllib.request, which imports ssl).
# "--bare" leaves the HTTP client out: tkinter and the thread only. Prints "ready" once the
# window is drawn; ends on SIGTERM.
import sys
import threading
import tkinter as tk
from tkinter import ttk

if "--bare" not in sys.argv:
    import urllib.request  # noqa: F401

threading.Thread(target=threading.Event().wait, daemon=True).start()

root = tk.Tk(className="idle-window")
root.title("Квитор — агент")
root.minsize(520, 560)
x, y = 14, 6
f = ttk.Frame(root, padding=6)
f.pack(fill="both", expand=True)
ttk.Label(f, text="Квитор — агент", font="TkDefaultFont 16 bold").pack(anchor="w", padx=x, pady=y)
ttk.Label(f, text="Выпускает чеки в «Мой налог» с этого компьютера. Вход в «Мой налог» хранится "
          "только здесь и на сервер не передаётся.", wraplength=480, foreground="gray").pack(anchor="w", padx=x)
update = tk.Frame(f, background="#fff4d6", padx=10, pady=6)  # built, not shown, as in the agent
tk.Label(update, text="", background="#fff4d6", foreground="#5c4400", justify="left", anchor="w",
         wraplength=360).pack(side="left", fill="both", expand=True)
ttk.Button(update, text="Скачать").pack(side="right")

conn = ttk.LabelFrame(f, text="1. Подключение к кабинету Квитор", padding=10)
conn.pack(fill="x", padx=x, pady=y)
ttk.Label(conn, text="● Связь с Квитор есть", foreground="green", anchor="w").pack(anchor="w")
row = ttk.Frame(conn)
row.pack(fill="x", pady=(6, 0))
ttk.Entry(row, show="•").pack(side="left", fill="x", expand=True)
ttk.Button(row, text="Сохранить токен").pack(side="left", padx=(6, 0))
ttk.Label(conn, text="Где взять токен: кабинет kvitor.ru/app → «Получить токен»", foreground="#1a5fb4",
          cursor="hand2").pack(anchor="w", pady=(4, 0))

npd = ttk.LabelFrame(f, text="2. Вход в «Мой налог»", padding=10)
npd.pack(fill="x", padx=x, pady=y)
ttk.Label(npd, text="● Вход выполнен, ИНН 770000000001", foreground="green", anchor="w").pack(anchor="w")
row = ttk.Frame(npd)
row.pack(fill="x", pady=(6, 0))
ttk.Button(row, text="Войти заново").pack(side="left")
ttk.Button(row, text="Выйти и удалить сессию").pack(side="left", padx=(6, 0))

work = ttk.LabelFrame(f, text="3. Работа", padding=10)
work.pack(fill="x", padx=x, pady=y)
ttk.Label(work, text="Последняя проверка: 12:00:00\nВыпущено сегодня: 3\nПоследний чек: 1500.0 ₽ в 12:00",
          justify="left", anchor="w").pack(anchor="w")
row = ttk.Frame(work)
row.pack(fill="x", pady=(6, 0))
ttk.Button(row, text="Проверить очередь сейчас").pack(side="left")
autostart = tk.BooleanVar(value=False)
ttk.Checkbutton(work, text="Запускать при входе в систему", variable=autostart).pack(anchor="w", pady=(6, 0))
no_sleep = tk.BooleanVar(value=True)
ttk.Checkbutton(work, text="Не давать компьютеру засыпать, пока агент работает", variable=no_sleep).pack(anchor="w")

bottom = ttk.Frame(f)
bottom.pack(side="bottom", fill="x", padx=x, pady=(0, 8))
ttk.Label(bottom, text="Версия 1.0.1", foreground="gray").pack(side="left")
ttk.Button(bottom, text="Закрыть программу").pack(side="right")
ttk.Button(bottom, text="Свернуть").pack(side="right", padx=(0, 6))

log = ttk.LabelFrame(f, text="Журнал", padding=6)
log.pack(fill="both", expand=True, padx=x, pady=y)
text = tk.Text(log, height=8, wrap="word", font="TkFixedFont 10")
text.pack(fill="both", expand=True)
text.insert("end", "01.01 12:00:00  Агент 1.0.1 запущен\n")
text.configure(state="disabled")

root.update()
print("ready", flush=True)
root.mainloop()
