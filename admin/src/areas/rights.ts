// Rights and workspaces administration: users, groups, permissions, workspaces and their teams.
export { Groups } from '../screens/admin/Groups';
export { Users } from '../screens/admin/Users';
export { UserRights } from '../screens/rights/Effective';
export { Permissions } from '../screens/rights/Permissions';
export { WorkspaceAdmin, WorkspacesAdmin } from '../screens/workspaces-admin/Workspaces';
export { WorkspaceTeam } from '../screens/workspaces-admin/Team';
